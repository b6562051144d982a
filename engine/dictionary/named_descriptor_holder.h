#pragma once
// A descriptor that owns an ordered list of named descriptors whose names are unique without regard to
// ASCII case: the validations of a field or a table, the custom descriptors and the nested tables of a
// table. It keeps the list, checks, compares and streams it; the derived holder adds its items with the
// checks of its kind.
//
// Stream body after the item header: Integer 1, Integer count, then per item its class name, its name
// and its body (refused for peers below 20000).
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dictionary/dictionary_item.h"

namespace kr {

// T is the item class (with Name() and a Class whose Create takes the holder and a name); E the class of
// the holder's exceptions.
template <class T, class E>
class TkrNamedDescriptorHolder : public TkrDictionaryItem {
  public:
    ~TkrNamedDescriptorHolder() override;

    int32_t Count() const noexcept { return static_cast<int32_t>(fItems.size()); }
    T& At(int32_t aIndex) const { return *fItems.at(aIndex); }
    // Position of the first item of that name, or -1.
    int32_t IndexOfName(std::u16string_view aName) const noexcept;
    // Frees the item at aIndex; a position out of range does nothing.
    void RemoveAt(int32_t aIndex);
    void RemoveNamed(std::u16string_view aName);
    // Frees every item, the last first (no read-only check).
    void ClearItems() noexcept;

    // Two names equal without regard to case raise 10009; then every item checks itself.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

    // The items of the body: Integer count, then per item its class name, its name and its body.
    void WriteItems(TkrWriter& aWriter, int32_t aClientVersion) const;
    // Reads items written by WriteItems and adds them after the present ones, each with the checks of
    // adding (an unknown class: 15499 with the holder's role word).
    void ReadItems(TkrReader& aReader);

  protected:
    // aDuplicateMessage: the check's "Duplicated ... name: %s"; aRoleWord: the kind word of an unknown
    // class in a stream.
    TkrNamedDescriptorHolder(TkrDescriptorOwner* aParent, std::u16string_view aDuplicateMessage,
                             std::u16string_view aRoleWord);
    // Adds an item of aClass with the checks of adding (read-only state, name, class).
    virtual T& AddNamed(std::u16string_view aName, const typename T::Class* aClass) = 0;
    // Raises 10009 with aMessage when an item has the name already.
    void CheckNameFree(std::u16string_view aName, std::u16string_view aMessage) const;
    T& Append(std::unique_ptr<T> aItem);

  private:
    std::vector<std::unique_ptr<T>> fItems;
    std::u16string_view fDuplicateMessage;
    std::u16string_view fRoleWord;
};

}  // namespace kr
