#pragma once
// A log for tests: keeps every entry that reaches its storage, and the lines formatted from them.
#include <string>
#include <vector>

#include "engine/foundation/event_log.h"

namespace kr::test_support {

class MemoryLog : public TkrCustomLog {
    KR_OS_CLASS(MemoryLog, TkrCustomLog)

  public:
    explicit MemoryLog(os::Component* aOwner) : TkrCustomLog(aOwner) {}
    void clWriteText(std::u16string_view aText) override { fLines.emplace_back(aText); }
    void clDoLogData(const Ref<IkrLogData>& aLogData) override {
        fEntries.push_back(aLogData);
        TkrCustomLog::clDoLogData(aLogData);
    }

    std::vector<std::u16string> fLines;
    std::vector<Ref<IkrLogData>> fEntries;
};

}  // namespace kr::test_support
