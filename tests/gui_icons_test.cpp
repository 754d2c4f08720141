// The toolbar bitmaps and the program icon: real images of the right size,
// each one distinct, and the frame's tools showing exactly those files.
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/image.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/icon.h"
#include "gui_harness.h"

namespace {

// The repository's Ikony directory (tests/data is two levels below the root).
wxString SourceRoot() {
    wxFileName dir = wxFileName::DirName(CELSIVA_TEST_DATA);
    dir.RemoveLastDir();
    dir.RemoveLastDir();
    return dir.GetPath();
}

struct Bitmap {
    int id;
    const char* file;
    unsigned char r, g, b;  // a colour the drawing must contain (sensor tools)
    bool hasColour;
};

const Bitmap kBitmaps[] = {
    {kSearchToolId, "polacz.bmp", 0, 0, 0, false},
    {kMeasureToolId, "pomiar.bmp", 0, 0, 0, false},
    {kRefreshToolId, "odswiez.bmp", 0, 0, 0, false},
    {kSaveToolId, "zapisz.bmp", 0, 0, 0, false},
    {kOpenToolId, "odtworz.bmp", 0, 0, 0, false},
    {kInfoToolId, "info.bmp", 0, 0, 0, false},
    // Each sensor tool carries its curve colour.
    {1006, "termometr_1.bmp", 0x00, 0x94, 0xFF, true},
    {1007, "termometr_2.bmp", 0x3B, 0xD7, 0x00, true},
    {1008, "termometr_3.bmp", 0xF6, 0x1B, 0x05, true},
    {1009, "termometr_4.bmp", 0xF6, 0xD7, 0x05, true},
    {1010, "termometr_5.bmp", 0xF6, 0x86, 0x05, true},
    {1011, "termometr_6.bmp", 0xF6, 0x86, 0xFF, true},
    {1012, "termometr_7.bmp", 0x12, 0xF2, 0xAA, true},
    {1013, "termometr_8.bmp", 0xE1, 0x96, 0x37, true},
};

wxImage LoadFromSource(const char* file) {
    wxImage img;
    img.LoadFile(SourceRoot() + "/Ikony/" + file, wxBITMAP_TYPE_BMP);
    return img;
}

std::string Pixels(const wxImage& img) {
    return std::string(reinterpret_cast<const char*>(img.GetData()),
                       static_cast<size_t>(img.GetWidth() * img.GetHeight() * 3));
}

}  // namespace

TEST(ToolbarBitmaps, AreDistinctDrawingsOnALightBackground) {
    std::set<std::string> seen;
    for (const Bitmap& b : kBitmaps) {
        SCOPED_TRACE(b.file);
        const wxImage img = LoadFromSource(b.file);
        ASSERT_TRUE(img.IsOk());
        EXPECT_EQ(img.GetWidth(), 24);
        EXPECT_EQ(img.GetHeight(), 24);

        // The corners are background: light, so the drawing sits on the toolbar.
        const unsigned char br = img.GetRed(0, 0), bg = img.GetGreen(0, 0), bb = img.GetBlue(0, 0);
        EXPECT_GE(std::min({br, bg, bb}), 0xE0);
        int drawn = 0, strong = 0, colour = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) {
                const unsigned char r = img.GetRed(x, y), g = img.GetGreen(x, y), bl = img.GetBlue(x, y);
                if (r != br || g != bg || bl != bb) ++drawn;
                if (std::abs(r - br) + std::abs(g - bg) + std::abs(bl - bb) >= 3 * 0x40) ++strong;
                if (b.hasColour && r == b.r && g == b.g && bl == b.b) ++colour;
            }
        // A real drawing, not a blank or a speck: a good part of the tile is
        // covered, much of it in strong contrast to the background.
        EXPECT_GE(drawn, 24 * 24 / 5);
        EXPECT_GE(strong, 24 * 24 / 8);
        if (b.hasColour) {
            EXPECT_GE(colour, 10);
        }
        EXPECT_TRUE(seen.insert(Pixels(img)).second) << "same picture as another tool";
    }
}

// The sensor number must be readable: the digit area of two sensor tools
// differs even though the thermometer beside it has the same shape.
TEST(ToolbarBitmaps, SensorDigitsDiffer) {
    std::set<std::string> digits;
    for (int n = 1; n <= 8; ++n) {
        const wxImage img = LoadFromSource(("termometr_" + std::to_string(n) + ".bmp").c_str());
        ASSERT_TRUE(img.IsOk());
        const wxImage digit = img.GetSubImage(wxRect(12, 2, 12, 16)).ConvertToGreyscale();
        std::string mask;
        for (int y = 0; y < digit.GetHeight(); ++y)
            for (int x = 0; x < digit.GetWidth(); ++x) mask += digit.GetRed(x, y) < 0x80 ? '#' : '.';
        EXPECT_TRUE(digits.insert(mask).second) << "sensor " << n;
    }
}

TEST(ProgramIcon, HasBothSizesWithTransparentCorners) {
    const wxIconBundle icons = CelsivaIcons();
    ASSERT_FALSE(icons.IsEmpty());
    for (int size : {16, 32}) {
        SCOPED_TRACE(size);
        const wxIcon icon = icons.GetIcon(wxSize(size, size), wxIconBundle::FALLBACK_NONE);
        ASSERT_TRUE(icon.IsOk());
        EXPECT_EQ(icon.GetWidth(), size);
        EXPECT_EQ(icon.GetHeight(), size);
        wxBitmap bmp;
        bmp.CopyFromIcon(icon);
        const wxImage img = bmp.ConvertToImage();
        ASSERT_TRUE(img.IsOk());
        ASSERT_TRUE(img.HasMask() || img.HasAlpha());
        EXPECT_TRUE(img.IsTransparent(0, 0));
        EXPECT_TRUE(img.IsTransparent(size - 1, size - 1));
        EXPECT_FALSE(img.IsTransparent(size / 2, size / 2));
    }
}

// Started where the bitmaps are, the frame shows each file on its tool.
class FrameWithBitmapsTest : public FrameTest {
protected:
    void SetUp() override {
        oldDir = wxGetCwd();
        ASSERT_TRUE(wxSetWorkingDirectory(SourceRoot()));
        FrameTest::SetUp();
    }
    void TearDown() override {
        FrameTest::TearDown();
        wxSetWorkingDirectory(oldDir);
    }
    wxString oldDir;
};

TEST_F(FrameWithBitmapsTest, ToolsShowTheirFiles) {
    for (const Bitmap& b : kBitmaps) {
        SCOPED_TRACE(b.file);
        wxToolBar* bar = b.id >= kSensor1ToolId ? frame->SensorToolbar() : frame->MainToolbar();
        const wxToolBarToolBase* tool = bar->FindById(b.id);
        ASSERT_NE(tool, nullptr);
        const wxImage shown = tool->GetNormalBitmap().ConvertToImage();
        ASSERT_TRUE(shown.IsOk());
        const wxImage file = LoadFromSource(b.file);
        ASSERT_TRUE(file.IsOk());
        ASSERT_EQ(shown.GetSize(), file.GetSize());
        EXPECT_EQ(Pixels(shown), Pixels(file));
    }
}
