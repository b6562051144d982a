#pragma once
// String lists that compare ordinally: by code unit when case-sensitive, else folding only the ASCII
// letters; never by locale.
#include <memory>
#include <string_view>

#include "platform/string_list.h"

namespace kr {

class TkrFastStringList : public os::StringList {
    KR_OS_CLASS(TkrFastStringList, os::StringList)

  public:
    TkrFastStringList() = default;
    // A sorted list with the given duplicates policy.
    static std::unique_ptr<TkrFastStringList> CreateSorted(os::DuplicatesMode aDups);
    // With aFreeObjects, frees the engine object (TkrObject) attached to every string first.
    void Clear(bool aFreeObjects);
    using os::StringList::Clear;

  protected:
    int CompareStrings(std::u16string_view a, std::u16string_view b) const override;
};

class TkrFastStringListCS : public TkrFastStringList {
    KR_OS_CLASS(TkrFastStringListCS, TkrFastStringList)

  public:
    TkrFastStringListCS() { SetCaseSensitive(true); }
};

class TkrFastStringListIC : public TkrFastStringList {
    KR_OS_CLASS(TkrFastStringListIC, TkrFastStringList)

  public:
    TkrFastStringListIC() { SetCaseSensitive(false); }
};

}  // namespace kr
