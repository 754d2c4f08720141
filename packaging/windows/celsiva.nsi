; Installer of Celsiva for 64-bit Windows, per machine.
;
;   makensis -V2 -DVERSION=1.1 -DSRCDIR=<staging dir> -DOUTFILE=<installer.exe> celsiva.nsi
;
; SRCDIR holds what is installed: celsiva.exe, Ikony\*.bmp and LICENSE.txt
; (make_packages.sh stages it). Silent: celsiva-<version>-setup.exe /S [/D=C:\dir]
; (/D last, unquoted); the uninstaller likewise with Uninstall.exe /S.
; Recordings under %LOCALAPPDATA%\celsiva belong to the user and stay.

!ifndef VERSION | SRCDIR | OUTFILE
  !error "define VERSION, SRCDIR and OUTFILE: makensis -DVERSION=1.1 -DSRCDIR=dir -DOUTFILE=setup.exe"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!include MUI2.nsh
!include FileFunc.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Celsiva"

Name "Celsiva"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Celsiva"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "Celsiva ${VERSION}"

; The installer's own version resource: four numbers, missing ones are 0.
!searchparse /noerrors "${VERSION}" "" VER_A "." VER_B "." VER_C
!ifndef VER_B
  !define VER_B 0
!endif
!ifndef VER_C
  !define VER_C 0
!endif
VIProductVersion "${VER_A}.${VER_B}.${VER_C}.0"
VIAddVersionKey /LANG=1045 "ProductName" "Celsiva"
VIAddVersionKey /LANG=1045 "CompanyName" "Celsiva"
VIAddVersionKey /LANG=1045 "FileDescription" "Instalator programu Celsiva"
VIAddVersionKey /LANG=1045 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1045 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1045 "LegalCopyright" "Copyright (c) 2026 Celsiva developers, licencja MIT"

; Names without a folder are beside this script: makensis works there.
!define MUI_ICON "celsiva.ico"
!define MUI_UNICON "celsiva.ico"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Polish"

Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Celsiva"
  SetOutPath "$INSTDIR"
  File "${SRCDIR}\celsiva.exe"
  File "${SRCDIR}\LICENSE.txt"
  SetOutPath "$INSTDIR\Ikony"
  File "${SRCDIR}\Ikony\*.bmp"

  ; The program looks for Ikony under its working directory: the shortcut
  ; starts it in the installation folder.
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\Celsiva.lnk" "$INSTDIR\celsiva.exe" "" "$INSTDIR\celsiva.exe" 0 \
    SW_SHOWNORMAL "" "8-kanałowy termometr PC"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Celsiva"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\celsiva.exe",0'
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Celsiva"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; Removes exactly what the installer put there; a folder that still holds
; something of the user's stays.
Section "Uninstall"
  Delete "$SMPROGRAMS\Celsiva.lnk"
  Delete "$INSTDIR\celsiva.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\Ikony\*.bmp"
  RMDir "$INSTDIR\Ikony"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
