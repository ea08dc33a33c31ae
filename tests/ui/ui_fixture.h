// What the dialog tests share: their template library and a private instance.
#pragma once

#include <gtest/gtest.h>

#include "test_home.h"
#include "ui/commctrl.h"
#include "ui/model.h"
#include "ui/scripted_user.h"
#include "win/windows.h"

namespace ui_test {

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = LoadLibraryA((testing_support::binFolder() + "/testres/UiTest0409.dll").c_str());
        ASSERT_NE(library, nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(winui::openDialogs().empty());
        FreeLibrary(library);
    }
    testing_support::TempHome home;
    HMODULE library = nullptr;
};

}  // namespace ui_test
