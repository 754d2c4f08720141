/* A stand-in for celsiva.exe with the same resources, for testing the
 * installer and the zip before the real program is built: a window titled
 * "Celsiva" that stays up until it is closed. It starts only the way the real
 * program needs to start, so the packages' check fails where the program
 * would: without the icon resource "aaaa" in the exe (exit 3) or without the
 * toolbar bitmaps under the working directory (exit 4). */
#include <windows.h>
#include <stdio.h>

static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int WINAPI WinMain(HINSTANCE inst, HINSTANCE prev, LPSTR cmd, int show) {
    (void)prev;
    (void)cmd;
    HICON icon = LoadIconA(inst, "aaaa");
    if (!icon) {
        fprintf(stderr, "stand-in: no icon resource \"aaaa\" (error %lu)\n", GetLastError());
        return 3;
    }
    HANDLE bmp = LoadImageA(NULL, "Ikony\\polacz.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
    if (!bmp) {
        fprintf(stderr, "stand-in: Ikony\\polacz.bmp not under the working directory (error %lu)\n",
                GetLastError());
        return 4;
    }
    DeleteObject(bmp);

    WNDCLASSW wc = {0};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hIcon = icon;
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = L"CelsivaStandIn";
    if (!RegisterClassW(&wc)) return 5;
    HWND hwnd = CreateWindowW(L"CelsivaStandIn", L"Celsiva", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 400, 300, NULL, NULL, inst, NULL);
    if (!hwnd) return 6;
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);

    MSG m;
    while (GetMessageW(&m, NULL, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return (int)m.wParam;
}
