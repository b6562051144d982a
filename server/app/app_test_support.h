#pragma once
// Test support of the server program's folder: a system folder of its own per test (the internal system
// engine ended afterwards) on a small machine.
#include <gtest/gtest.h>

#include "engine/server/local_engine_test_support.h"
#include "engine/server/server_engine.h"
#include "engine/server/system_database.h"
#include "platform/file.h"
#include "platform/os_test_support.h"

namespace kr::test_app {

class SystemFolderTest : public ::testing::Test {
  protected:
    SystemFolderTest() {
        TkrServerEngine::SetMachineFacts(&test_local::SmallMachine);
        krSetSystemDatabaseFolder(os::PathToText(Home.Path() / "$SYSTEM"));
    }
    ~SystemFolderTest() override {
        krFinalizeSystemStorage();
        TkrServerEngine::SetMachineFacts(nullptr);
    }

    os::test_support::TempFolder Home;
};

}  // namespace kr::test_app
