#include "engine/sql/query/sql_set_operations.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/routines/call_statement.h"
#include "engine/sql/routines/stored_functions.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"sql_set_operations";

// A tag and 64 bits as four code units.
void AppendTagged(std::u16string& aKey, char16_t aTag, uint64_t aBits) {
    aKey += aTag;
    for (int shift = 0; shift < 64; shift += 16) aKey += static_cast<char16_t>(aBits >> shift);
}

// One value as a key part: values that are equal as SQL values (two NULLs included, numbers of any
// width and kind by value) give equal parts, others different ones. Every part starts with its tag and
// has a fixed length or a length, so that no two rows' keys run together.
void AppendKey(std::u16string& aKey, const os::Variant& aValue) {
    if (aValue.IsEmptyOrNull()) {
        aKey += u'N';
        return;
    }
    // Integers exactly, other numbers through their double (integral ones as the same integers).
    if (aValue.Type() == os::varUInt64 && aValue.AsUInt64() > static_cast<uint64_t>(INT64_MAX)) {
        AppendTagged(aKey, u'U', aValue.AsUInt64());
        return;
    }
    if (aValue.IsOrdinal()) {
        AppendTagged(aKey, u'I', static_cast<uint64_t>(aValue.AsInt64()));
        return;
    }
    if (aValue.IsNumeric() || aValue.Type() == os::varDate) {
        const double number = aValue.AsDouble();
        if (std::nearbyint(number) == number && std::fabs(number) < 9.0e15) {
            AppendTagged(aKey, u'I', static_cast<uint64_t>(static_cast<int64_t>(number)));
        } else {
            uint64_t bits = 0;
            std::memcpy(&bits, &number, sizeof bits);
            AppendTagged(aKey, u'F', bits);
        }
        return;
    }
    if (aValue.IsByteArray()) {
        const std::vector<uint8_t> bytes = aValue.AsBytes();
        AppendTagged(aKey, u'B', bytes.size());
        for (uint8_t byte : bytes) aKey += static_cast<char16_t>(byte);
        return;
    }
    // Trailing blanks tell no two values apart: the result pads its character columns.
    std::u16string text = aValue.AsString();
    text.erase(text.find_last_not_of(u' ') + 1);
    AppendTagged(aKey, u'S', text.size());
    aKey += text;
}

// Values in chunks of a fixed size: appending never moves more than the first chunk's values (a vector
// would move all of millions of values each time it grows). The first chunk grows with its values, so that
// a small operand constructs, touches and destroys only the values it holds; the later ones are made whole.
class ValueChunks {
  public:
    size_t Size() const noexcept { return FSize; }
    os::Variant& operator[](size_t aIndex) { return FChunks[aIndex >> kShift][aIndex & kMask]; }
    const os::Variant& operator[](size_t aIndex) const { return FChunks[aIndex >> kShift][aIndex & kMask]; }
    void PushBack(os::Variant&& aValue) {
        if ((FSize >> kShift) == FChunks.size()) {
            FChunks.emplace_back();
            if (FChunks.size() > 1) FChunks.back().reserve(kChunk);
        }
        FChunks.back().push_back(std::move(aValue));
        ++FSize;
    }
    // Keeps the first aSize values (aSize <= Size()).
    void Shrink(size_t aSize) {
        const size_t chunks = (aSize + kMask) >> kShift;
        FChunks.resize(chunks);
        if (chunks != 0) FChunks.back().resize(aSize - ((chunks - 1) << kShift));
        FSize = aSize;
    }

  private:
    static constexpr size_t kShift = 12;
    static constexpr size_t kChunk = size_t{1} << kShift;
    static constexpr size_t kMask = kChunk - 1;
    std::vector<std::vector<os::Variant>> FChunks;
    size_t FSize = 0;
};

// Integer columns of one type and width hold equal values exactly when they hold equal bytes, so their
// rows are kept, matched and written as the stored bytes (other types go through values: text pads and
// numbers of different kinds match by value).
constexpr TkrFieldTypes kByteComparableTypes =
    krFieldTypeBit(krtByte) | krFieldTypeBit(krtWord16) | krFieldTypeBit(krtWord32) |
    krFieldTypeBit(krtInt8) | krFieldTypeBit(krtInt16) | krFieldTypeBit(krtInt32) | krFieldTypeBit(krtInt64);

// A column kept as stored bytes: a null flag byte, then the field's bytes (zero for NULL).
struct StoredColumn {
    TkrFieldType Type;
    int32_t Length;
    int32_t Units;
    int32_t Decimals;
    uint16_t Codepage;
    bool operator==(const StoredColumn& aOther) const noexcept {
        return Type == aOther.Type && Length == aOther.Length;
    }
};

// Copies aLength bytes of a field: the widths of integers without a call.
inline void CopyFieldBytes(uint8_t* aTo, const uint8_t* aFrom, size_t aLength) noexcept {
    switch (aLength) {
        case 1:
            *aTo = *aFrom;
            return;
        case 2:
            std::memcpy(aTo, aFrom, 2);
            return;
        case 4:
            std::memcpy(aTo, aFrom, 4);
            return;
        case 8:
            std::memcpy(aTo, aFrom, 8);
            return;
        default:
            std::memcpy(aTo, aFrom, aLength);
    }
}

// The stored form of aField, or nullopt when its values must be compared as values.
std::optional<StoredColumn> StoredColumnOf(const TkrSqlFieldProxy& aField) {
    if (aField.IsBlob() || aField.GetType() != aField.GetRealType() ||
        !krFieldTypeIn(aField.GetType(), kByteComparableTypes))
        return std::nullopt;
    return StoredColumn{aField.GetType(), aField.FieldBufferLength(), aField.GetSize(), aField.GetDecimals(),
                        aField.GetCodepage()};
}

// The rows of a set operation's operand, one after another (a vector for each row would cost an
// allocation and a free for each of millions of rows): as packed stored bytes when every column allows
// it (see kByteComparableTypes), else as values. A stored row is its columns, then zero bytes up to a
// whole number of words, the last of them a marker.
class RowSet {
  public:
    RowSet() = default;
    // Rows with the columns of aTable.
    explicit RowSet(const TkrSqlTableProxy& aTable) : FColumns(static_cast<size_t>(aTable.FieldCount())) {
        std::vector<StoredColumn> stored;
        for (int32_t i = 0; i < aTable.FieldCount(); ++i) {
            const std::optional<StoredColumn> column = StoredColumnOf(*aTable.FieldC(i));
            if (!column) return;
            stored.push_back(*column);
        }
        if (stored.empty()) return;
        FStored = std::move(stored);
        for (const StoredColumn& column : FStored) FWidth += 1 + static_cast<size_t>(column.Length);
        // Whole words with the marker after the columns: keys hash word by word, and a key of one word
        // is never zero (see WordKeyTable).
        FWidth = (FWidth + 1 + 7) & ~size_t{7};
    }
    bool Stored() const noexcept { return !FStored.empty(); }
    // The width of every key (stored rows), 0 when keys differ in width.
    size_t KeyWidth() const noexcept { return FWidth; }
    // Whether every key is one word (stored rows of up to seven bytes).
    bool WordKeys() const noexcept { return FWidth == sizeof(uint64_t); }
    // The key of row aRow as a word (WordKeys()): never zero.
    uint64_t Word(size_t aRow) const noexcept {
        uint64_t word = 0;
        std::memcpy(&word, FBytes.data() + aRow * sizeof word, sizeof word);
        return word;
    }
    size_t Count() const noexcept { return Stored() ? FUsed / FWidth : FValues.Size() / Columns(); }
    // Appends the rows of aTable from its first.
    void Read(TkrSqlTableProxy& aTable) {
        for (bool more = aTable.First(); more; more = aTable.Next()) Append(aTable);
    }
    // Appends the row in aTable's record buffer.
    void Append(TkrSqlTableProxy& aTable) {
        if (!Stored()) {
            for (size_t i = 0; i < FColumns; ++i)
                FValues.PushBack(aTable.FieldC(static_cast<int32_t>(i))->GetValue());
            return;
        }
        AppendStored([&aTable](size_t aColumn) { return aTable.FieldNC(static_cast<int32_t>(aColumn)); });
    }
    // Whether the rows may be read from aFields instead of the result's record: stored rows whose every
    // column is a field of the same stored form.
    bool MayReadFrom(const std::vector<TkrSqlFieldProxy*>& aFields) const {
        if (!Stored() || aFields.size() != FStored.size()) return false;
        for (size_t i = 0; i < FStored.size(); ++i) {
            if (aFields[i] == nullptr) return false;
            const std::optional<StoredColumn> column = StoredColumnOf(*aFields[i]);
            if (!column || !(*column == FStored[i])) return false;
        }
        return true;
    }
    // Appends the row that aFields hold (MayReadFrom(aFields)).
    void AppendFrom(const std::vector<TkrSqlFieldProxy*>& aFields) {
        AppendStored([&aFields](size_t aColumn) { return aFields[aColumn]; });
    }
    // The rows as values from now on (for matching with rows of another form).
    void MakeValues() {
        if (!Stored()) return;
        const size_t rows = Count();
        for (size_t row = 0; row < rows; ++row) {
            const uint8_t* bytes = FBytes.data() + row * FWidth;
            for (const StoredColumn& column : FStored) {
                FValues.PushBack(bytes[0] != 0
                                     ? os::Variant::Null()
                                     : VariantFromNative(column.Type, column.Codepage, column.Units,
                                                         column.Decimals, bytes + 1, column.Length));
                bytes += 1 + static_cast<size_t>(column.Length);
            }
        }
        FStored.clear();
        FBytes = {};
        FUsed = 0;
        FWidth = 0;
    }
    // Whether both are stored with the same columns.
    bool SameStoredForm(const RowSet& aOther) const { return Stored() && FStored == aOther.FStored; }
    // Whether the stored columns are those of aTable's fields, so that the bytes may be written there.
    bool StoredFormOf(const TkrSqlTableProxy& aTable) const {
        if (!Stored() || static_cast<size_t>(aTable.FieldCount()) != FStored.size()) return false;
        for (size_t i = 0; i < FStored.size(); ++i) {
            const std::optional<StoredColumn> column =
                StoredColumnOf(*aTable.FieldC(static_cast<int32_t>(i)));
            if (!column || !(*column == FStored[i])) return false;
        }
        return true;
    }
    // Where each column of aTable's records is (StoredFormOf(aTable)): its field's number and the
    // offset of its bytes in the record buffer.
    struct Target {
        int32_t Field;
        size_t Offset;
    };
    static std::vector<Target> TargetsIn(TkrSqlTableProxy& aTable) {
        std::vector<Target> targets;
        for (int32_t i = 0; i < aTable.FieldCount(); ++i) {
            const TkrSqlFieldProxy& field = *aTable.FieldNC(i);
            targets.push_back(
                Target{field.Index(), static_cast<size_t>(field.GetFieldBuffer() - aTable.RecordBuffer())});
        }
        return targets;
    }
    // Writes row aRow into aRecord, a new record of aFields with every field NULL.
    void WriteStored(size_t aRow, const TkrFieldsDescriptor& aFields, const std::vector<Target>& aTargets,
                     uint8_t* aRecord) const {
        const uint8_t* bytes = FBytes.data() + aRow * FWidth;
        for (size_t i = 0; i < FStored.size(); ++i) {
            const size_t length = static_cast<size_t>(FStored[i].Length);
            if (bytes[0] == 0) {
                aFields.SetRecordFieldNull(aTargets[i].Field, aRecord, false);
                CopyFieldBytes(aRecord + aTargets[i].Offset, bytes + 1, length);
            }
            bytes += 1 + length;
        }
    }
    const os::Variant& Value(size_t aRow, size_t aColumn) const { return FValues[aRow * FColumns + aColumn]; }
    // Row aFrom takes the place of row aTo (aTo <= aFrom); the rows from aTo on are then dropped by Truncate.
    void MoveRow(size_t aFrom, size_t aTo) {
        if (aFrom == aTo) return;
        if (Stored()) {
            std::memcpy(FBytes.data() + aTo * FWidth, FBytes.data() + aFrom * FWidth, FWidth);
            return;
        }
        for (size_t i = 0; i < FColumns; ++i)
            FValues[aTo * FColumns + i] = std::move(FValues[aFrom * FColumns + i]);
    }
    void Truncate(size_t aRows) {
        if (Stored())
            FUsed = aRows * FWidth;
        else
            FValues.Shrink(aRows * FColumns);
    }
    // Appends every row of aOther (of the same form), which is left empty.
    void Take(RowSet& aOther) {
        if (Stored()) {
            Reserve(FUsed + aOther.FUsed);
            if (aOther.FUsed != 0) std::memcpy(FBytes.data() + FUsed, aOther.FBytes.data(), aOther.FUsed);
            FUsed += aOther.FUsed;
            aOther.FBytes = {};
            aOther.FUsed = 0;
            return;
        }
        for (size_t i = 0; i < aOther.FValues.Size(); ++i) FValues.PushBack(std::move(aOther.FValues[i]));
        aOther.FValues.Shrink(0);
    }
    // The key of row aRow: equal for rows that are equal as SQL values (NULL matching NULL), valid until
    // the next call.
    std::string_view Key(size_t aRow) const {
        if (Stored()) return {reinterpret_cast<const char*>(FBytes.data() + aRow * FWidth), FWidth};
        FKey.clear();
        for (size_t i = 0; i < FColumns; ++i) AppendKey(FKey, Value(aRow, i));
        return {reinterpret_cast<const char*>(FKey.data()), FKey.size() * sizeof(char16_t)};
    }

  private:
    size_t Columns() const noexcept { return std::max<size_t>(FColumns, 1); }

    // Appends a stored row, the field of column i being aField(i).
    template <class F>
    void AppendStored(F&& aField) {
        Reserve(FUsed + FWidth);
        uint8_t* row = FBytes.data() + FUsed;
        uint8_t* const end = row + FWidth;
        FUsed += FWidth;
        for (size_t i = 0; i < FStored.size(); ++i) {
            const TkrSqlFieldProxy& field = *aField(i);
            const size_t length = static_cast<size_t>(FStored[i].Length);
            const bool null = field.IsNull();
            *row = null ? 1 : 0;
            if (null)
                std::memset(row + 1, 0, length);
            else
                CopyFieldBytes(row + 1, field.GetFieldBuffer(), length);
            row += 1 + length;
        }
        std::memset(row, 0, static_cast<size_t>(end - 1 - row));
        end[-1] = kRowMarker;
    }
    // Room for aBytes bytes of rows: FBytes grows by doubling, so that appending a row costs no call.
    void Reserve(size_t aBytes) {
        if (aBytes > FBytes.size()) FBytes.resize(std::max(aBytes, FBytes.size() * 2));
    }

    // The last byte of every stored row (the bytes between the columns and it are zero).
    static constexpr uint8_t kRowMarker = 1;

    size_t FColumns = 0;
    ValueChunks FValues;
    std::vector<StoredColumn> FStored;
    size_t FWidth = 0;
    // The stored rows: the first FUsed bytes of FBytes.
    std::vector<uint8_t> FBytes;
    size_t FUsed = 0;
    mutable std::u16string FKey;
};

// Gives every row set the same form: stored when all are stored alike, else values.
void UnifyForms(const std::vector<RowSet*>& aRows) {
    bool stored = true;
    for (const RowSet* rows : aRows) stored = stored && rows->SameStoredForm(*aRows.front());
    if (stored) return;
    for (RowSet* rows : aRows) rows->MakeValues();
}

// Large objects have no order.
bool IsSortableFieldType(TkrFieldType aType) {
    switch (aType) {
        case krtBlob:
        case krtBlobMemo:
        case krtBlobGraphic:
        case krtBlobWideMemo:
            return false;
        default:
            return true;
    }
}

// 32 bits of a hash of aKey's bytes, eight at a time, each folded in by a 128-bit product.
uint32_t HashKey(std::string_view aKey) noexcept {
    constexpr uint64_t kFactor = 0x9E3779B97F4A7C15ull;
    uint64_t hash = kFactor ^ aKey.size();
    const auto fold = [&hash](uint64_t aWord) {
        const unsigned __int128 product = static_cast<unsigned __int128>(hash ^ aWord) * kFactor;
        hash = static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    };
    size_t at = 0;
    for (; at + 8 <= aKey.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, aKey.data() + at, 8);
        fold(word);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, aKey.data() + at, aKey.size() - at);
    fold(tail ^ 0x5555555555555555ull);
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// Row keys with a count each, in one open-addressed table, the keys' bytes one after another (the rows
// of a set operation run to millions, and a node or a string per key costs more than the key). Keys of
// one width (aWidth > 0) are found by their index alone.
class RowKeyCounts {
  public:
    RowKeyCounts(size_t aExpected, size_t aWidth) : FWidth(aWidth) {
        size_t slots = 16;
        while (slots < aExpected * 2) slots *= 2;
        FSlots.assign(slots, Slot{0, 0});
        if (FWidth == 0) {
            FStarts.reserve(aExpected + 1);
            FStarts.push_back(0);
        }
        FKeys.reserve(aExpected * FWidth);
        FCounts.reserve(aExpected);
    }
    static std::string_view KeyOf(const RowSet& aRows, size_t aRow) { return aRows.Key(aRow); }
    static uint32_t Hash(std::string_view aKey) noexcept { return HashKey(aKey); }
    // Asks the processor for the slot where a key of hash aHash is looked for first: the table is far
    // larger than the caches, and loops ask for the slots of rows a little ahead.
    void Prefetch(uint32_t aHash) const noexcept { __builtin_prefetch(&FSlots[aHash & (FSlots.size() - 1)]); }
    // The count of aKey (of hash aHash), nullptr when it was never added.
    int64_t* Find(std::string_view aKey, uint32_t aHash) {
        const Slot& slot = FSlots[Probe(aKey, aHash)];
        return slot.Index == 0 ? nullptr : &FCounts[slot.Index - 1];
    }
    // The count of aKey, added as 0 when new; aAdded tells which.
    int64_t& Add(std::string_view aKey, uint32_t aHash, bool& aAdded) {
        size_t position = Probe(aKey, aHash);
        aAdded = FSlots[position].Index == 0;
        if (aAdded) {
            if ((FCounts.size() + 1) * 2 > FSlots.size()) {
                Grow();
                position = Probe(aKey, aHash);
            }
            FKeys.append(aKey);
            if (FWidth == 0) FStarts.push_back(FKeys.size());
            FCounts.push_back(0);
            FSlots[position] = Slot{static_cast<uint32_t>(FCounts.size()), aHash};
        }
        return FCounts[FSlots[position].Index - 1];
    }

  private:
    // 0 free, else 1 + the key's index; with the key's hash, so that most probes compare no key.
    struct Slot {
        uint32_t Index;
        uint32_t Hash;
    };
    std::string_view KeyAt(uint32_t aIndex) const noexcept {
        if (FWidth != 0) return std::string_view(FKeys).substr(aIndex * FWidth, FWidth);
        return std::string_view(FKeys).substr(FStarts[aIndex], FStarts[aIndex + 1] - FStarts[aIndex]);
    }
    size_t Probe(std::string_view aKey, uint32_t aHash) const {
        const size_t mask = FSlots.size() - 1;
        size_t position = aHash & mask;
        while (FSlots[position].Index != 0 &&
               (FSlots[position].Hash != aHash || KeyAt(FSlots[position].Index - 1) != aKey))
            position = (position + 1) & mask;
        return position;
    }
    void Grow() {
        std::vector<Slot> old(FSlots.size() * 2, Slot{0, 0});
        old.swap(FSlots);
        const size_t mask = FSlots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.Index == 0) continue;
            size_t position = slot.Hash & mask;
            while (FSlots[position].Index != 0) position = (position + 1) & mask;
            FSlots[position] = slot;
        }
    }

    size_t FWidth;
    std::vector<Slot> FSlots;
    std::string FKeys;
    std::vector<size_t> FStarts;
    std::vector<int64_t> FCounts;
};

// Row keys of one word each (RowSet::WordKeys), with a count each when kCounted, held in the slots of
// an open-addressed table themselves: a probe reads one slot where RowKeyCounts reads a slot and then
// the key, and no key is copied. A free slot holds 0, which no such key is. The table is sized for
// aMaxKeys keys at most half full, and no more are ever added.
template <bool kCounted>
class WordKeyTable {
  public:
    explicit WordKeyTable(size_t aMaxKeys) {
        size_t slots = 16;
        while (slots < aMaxKeys * 2) slots *= 2;
        // Zeroed pages straight from the system: no pass over the table clears it.
        FSlots.reset(static_cast<Slot*>(std::calloc(slots, sizeof(Slot))));
        if (!FSlots) throw std::bad_alloc();
        FMask = slots - 1;
        FFree = slots / 2;
    }
    static uint64_t KeyOf(const RowSet& aRows, size_t aRow) noexcept { return aRows.Word(aRow); }
    static uint32_t Hash(uint64_t aKey) noexcept {
        const unsigned __int128 product = static_cast<unsigned __int128>(aKey) * 0x9E3779B97F4A7C15ull;
        const uint64_t hash = static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
        return static_cast<uint32_t>(hash ^ (hash >> 32));
    }
    void Prefetch(uint32_t aHash) const noexcept { __builtin_prefetch(&FSlots[aHash & FMask]); }
    int64_t* Find(uint64_t aKey, uint32_t aHash) noexcept {
        Slot& slot = Probe(aKey, aHash);
        return slot.Key == 0 ? nullptr : &Count(slot);
    }
    int64_t& Add(uint64_t aKey, uint32_t aHash, bool& aAdded) {
        Slot& slot = Probe(aKey, aHash);
        aAdded = slot.Key == 0;
        if (aAdded) {
            if (FFree == 0) krAssertionFailure(kUnit, __LINE__);
            --FFree;
            slot.Key = aKey;
        }
        return Count(slot);
    }

  private:
    struct CountedSlot {
        uint64_t Key;
        int64_t Count;
    };
    struct PlainSlot {
        uint64_t Key;
    };
    using Slot = std::conditional_t<kCounted, CountedSlot, PlainSlot>;
    struct FreeSlots {
        void operator()(Slot* aSlots) const noexcept { std::free(aSlots); }
    };
    Slot& Probe(uint64_t aKey, uint32_t aHash) const noexcept {
        size_t position = aHash & FMask;
        while (FSlots[position].Key != 0 && FSlots[position].Key != aKey) position = (position + 1) & FMask;
        return FSlots[position];
    }
    int64_t& Count(Slot& aSlot) noexcept {
        if constexpr (kCounted)
            return aSlot.Count;
        else
            return FNoCount;
    }

    std::unique_ptr<Slot[], FreeSlots> FSlots;
    size_t FMask = 0;
    size_t FFree = 0;
    int64_t FNoCount = 0;
};

// Visits the rows of aRows in order with each row's key and its hash, having asked aTable for the slots
// of the rows a little ahead where the keys stay where they are (stored rows); aVisit(row, key, hash).
template <class Table, class F>
void ForEachKey(const RowSet& aRows, const Table& aTable, F&& aVisit) {
    constexpr size_t kAhead = 16;
    const size_t rows = aRows.Count();
    if (!aRows.Stored()) {
        for (size_t row = 0; row < rows; ++row) {
            const auto key = Table::KeyOf(aRows, row);
            aVisit(row, key, Table::Hash(key));
        }
        return;
    }
    uint32_t hashes[kAhead];
    for (size_t row = 0; row < std::min(rows, kAhead); ++row) {
        hashes[row] = Table::Hash(Table::KeyOf(aRows, row));
        aTable.Prefetch(hashes[row]);
    }
    for (size_t row = 0; row < rows; ++row) {
        const uint32_t hash = hashes[row % kAhead];
        if (row + kAhead < rows) {
            const uint32_t ahead = Table::Hash(Table::KeyOf(aRows, row + kAhead));
            hashes[row % kAhead] = ahead;
            aTable.Prefetch(ahead);
        }
        aVisit(row, Table::KeyOf(aRows, row), hash);
    }
}

// Removes the later copies of equal rows, seen being the table of the keys met so far.
template <class Table>
void RemoveDuplicatesWith(RowSet& aRows, Table&& aSeen) {
    size_t kept = 0;
    bool added = false;
    ForEachKey(aRows, aSeen, [&](size_t aRow, auto aKey, uint32_t aHash) {
        aSeen.Add(aKey, aHash, added);
        if (added) aRows.MoveRow(aRow, kept++);
    });
    aRows.Truncate(kept);
}

void RemoveDuplicates(RowSet& aRows) {
    if (aRows.WordKeys())
        RemoveDuplicatesWith(aRows, WordKeyTable<false>(aRows.Count()));
    else
        RemoveDuplicatesWith(aRows, RowKeyCounts(aRows.Count(), aRows.KeyWidth()));
}

// MatchOperandRows with aOperand's keys counted in a table that holds aOperand.Count() keys and, for
// EXCEPT without ALL, aRows.Count() more.
template <class Table>
void MatchOperandRowsWith(RowSet& aRows, const RowSet& aOperand, bool aIntersect, bool aAll,
                          Table&& aOperandKeys) {
    bool added = false;
    ForEachKey(aOperand, aOperandKeys,
               [&](size_t, auto aKey, uint32_t aHash) { ++aOperandKeys.Add(aKey, aHash, added); });
    // Without ALL a kept row's key counts 0 from then on, so that its later copies are left out: an
    // INTERSECT row pairs only with a positive count, an EXCEPT row only without a key.
    size_t kept = 0;
    ForEachKey(aRows, aOperandKeys, [&](size_t aRow, auto aKey, uint32_t aHash) {
        int64_t* match = aOperandKeys.Find(aKey, aHash);
        const bool paired = match != nullptr && *match > 0;
        if (aAll) {
            if (paired) --*match;
            if (paired != aIntersect) return;
        } else if (aIntersect) {
            if (!paired) return;
            *match = 0;
        } else {
            if (match != nullptr) return;
            aOperandKeys.Add(aKey, aHash, added);
        }
        aRows.MoveRow(aRow, kept++);
    });
    aRows.Truncate(kept);
}

// Keeps the rows of aRows that aOperand has (aIntersect) or lacks: without ALL each distinct row once, with
// ALL each row as often as it is paired with (INTERSECT) or left over by (EXCEPT) an equal row of aOperand.
// Both are of one form (UnifyForms).
void MatchOperandRows(RowSet& aRows, const RowSet& aOperand, bool aIntersect, bool aAll) {
    // EXCEPT without ALL adds the keys it keeps to the table: it is sized for them too.
    const size_t expected = aOperand.Count() + (aIntersect || aAll ? 0 : aRows.Count());
    if (aOperand.WordKeys())
        MatchOperandRowsWith(aRows, aOperand, aIntersect, aAll, WordKeyTable<true>(expected));
    else
        MatchOperandRowsWith(aRows, aOperand, aIntersect, aAll, RowKeyCounts(expected, aOperand.KeyWidth()));
}

// Writes aRows into aResult (a run at a time when it takes plain records, else in batch post mode): as
// stored bytes when aResult's columns are of their stored form, else as values.
void WriteRows(TkrSqlTableProxy& aResult, RowSet& aRows, int32_t aColumns) {
    const bool stored = aRows.StoredFormOf(aResult);
    if (!stored) aRows.MakeValues();
    // The layout and the columns' places are looked up once: a new record is the layout's empty one.
    const TkrFieldsDescriptor& fields = aResult.FieldsDescriptor();
    const std::vector<RowSet::Target> targets =
        stored ? RowSet::TargetsIn(aResult) : std::vector<RowSet::Target>{};
    std::optional<TkrSqlResultRowWriter> writer;
    if (TkrSqlResultRowWriter::Takes(aResult))
        writer.emplace(aResult, false);
    else
        aResult.BeginBatchPostMode();
    try {
        for (size_t row = 0; row < aRows.Count(); ++row) {
            if (stored) {
                fields.InitRecord(aResult.RecordBuffer());
                aRows.WriteStored(row, fields, targets, aResult.RecordBuffer());
            } else {
                aResult.Insert();
                for (int32_t i = 0; i < aColumns; ++i)
                    aResult.FieldNC(i)->SetValue(aRows.Value(row, static_cast<size_t>(i)));
            }
            if (writer)
                writer->Post();
            else
                aResult.Post();
        }
        if (writer)
            writer->Finish();
        else
            aResult.EndBatchPostMode(false);
    } catch (...) {
        if (!writer) aResult.EndBatchPostMode(true);
        throw;
    }
}

// An operand of a set operation: its column definitions, its column count and its rows.
struct Operand {
    std::unique_ptr<TkrSqlFieldDefList> Definitions;
    int32_t Columns = 0;
    RowSet Rows;

    void SetColumns(const TkrSqlTableProxy& aTable) {
        if (Columns != 0) return;
        Columns = aTable.FieldCount();
        Rows = RowSet(aTable);
    }
};

Operand ReadTable(TkrSqlTableProxy& aTable) {
    Operand operand;
    operand.Definitions = aTable.ExtractFieldDef();
    operand.SetColumns(aTable);
    operand.Rows.Read(aTable);
    return operand;
}

// A plain SELECT hands its rows over as it makes them: they are never stored in its result table.
Operand ReadSelect(TkrSqlSELECT& aSelect, TkrSqlContext* aContext, int64_t& aRecordsRead) {
    Operand operand;
    TkrSqlResultRowSink sink;
    // Plain integer columns of the table the SELECT reads are taken from that table's record: the
    // result's record is then not written at all.
    sink.Row = [&operand, &sink](TkrSqlTableProxy& aTable) {
        if (operand.Columns == 0) {
            operand.SetColumns(aTable);
            sink.ReadsSources = operand.Rows.MayReadFrom(sink.Sources);
        }
        if (sink.ReadsSources)
            operand.Rows.AppendFrom(sink.Sources);
        else
            operand.Rows.Append(aTable);
    };
    std::unique_ptr<TkrSqlTableProxy> table = aSelect.BuildResultTable(aContext, aRecordsRead, -1, &sink);
    if (!sink.Used) return ReadTable(*table);
    operand.Definitions = table->ExtractFieldDef();
    operand.SetColumns(*table);
    return operand;
}

void CheckColumnCount(const Operand& aOperand, int32_t aColumns, const TkrSqlNode& aStatement) {
    if (aOperand.Columns != aColumns)
        throw EkrInternalSQLException(u"Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"%s\"",
                                      {aStatement.ToString()});
}

Operand ReadQuery(TkrSqlRootNode& aQuery, TkrSqlContext* aContext, int64_t& aRecordsRead);

// The rows of one operand of a query term.
Operand ReadPrimary(TkrSqlNonJoinTablePrimary& aPrimary, TkrSqlContext* aContext, int64_t& aRecordsRead) {
    if (aPrimary.SelectSt() != nullptr) return ReadSelect(*aPrimary.SelectSt(), aContext, aRecordsRead);
    if (aPrimary.NonJoinTableExp() != nullptr)
        return ReadQuery(aPrimary.NonJoinTableExp()->Term(), aContext, aRecordsRead);
    if (aPrimary.ExecStatement() == nullptr || !aPrimary.ExecStatement()->Is<TkrSqlExecStatement>())
        krAssertionFailure(kUnit, __LINE__);
    // The function runs for every build: the table kept from an earlier execution may hold rows of
    // other arguments or of data changed since.
    auto& call = static_cast<TkrSqlExecStatement&>(*aPrimary.ExecStatement());
    call.ReleaseResultTable();
    return ReadTable(call.GetResultTable(aContext));
}

// The rows of the first primary that every INTERSECT operand holds, with the combined column types.
Operand IntersectionRows(TkrSqlNonJoinTableTerm& aTerm, TkrSqlContext* aContext, int64_t& aRecordsRead) {
    TkrSqlUseGuard use(aTerm);
    if (aTerm.NonJoinTablePrimary() == nullptr) krAssertionFailure(kUnit, __LINE__);
    Operand first = ReadPrimary(*aTerm.NonJoinTablePrimary(), aContext, aRecordsRead);
    for (int32_t p = 0; p < aTerm.SetPrimariesCount(); ++p) {
        TkrSqlNonJoinTablePrimary* primary = aTerm.SetPrimary(p);
        Operand operand = ReadPrimary(*primary, aContext, aRecordsRead);
        CheckColumnCount(operand, first.Columns, aTerm);
        first.Definitions->CoerceTypes(*operand.Definitions);
        UnifyForms({&first.Rows, &operand.Rows});
        MatchOperandRows(first.Rows, operand.Rows, true, primary->FAll);
    }
    return first;
}

// The rows of a query node used as an operand.
Operand ReadQuery(TkrSqlRootNode& aQuery, TkrSqlContext* aContext, int64_t& aRecordsRead) {
    if (aQuery.Is<TkrSqlSELECT>())
        return ReadSelect(static_cast<TkrSqlSELECT&>(aQuery), aContext, aRecordsRead);
    if (aQuery.Is<TkrSqlNonJoinTableTerm>()) {
        auto& term = static_cast<TkrSqlNonJoinTableTerm&>(aQuery);
        if (term.SetPrimariesCount() > 0 || term.NonJoinTablePrimary() == nullptr)
            return IntersectionRows(term, aContext, aRecordsRead);
        return ReadPrimary(*term.NonJoinTablePrimary(), aContext, aRecordsRead);
    }
    return ReadTable(*krBuildQueryResult(aQuery, aContext, aRecordsRead));
}

}  // namespace

// --- TkrSqlNonJoinTablePrimary ---------------------------------------------------------------------------

TkrSqlNonJoinTablePrimary::TkrSqlNonJoinTablePrimary(TkrSqlNode* aParent) : TkrSqlLockNode(aParent) {}
TkrSqlNonJoinTablePrimary::~TkrSqlNonJoinTablePrimary() = default;

void TkrSqlNonJoinTablePrimary::SetSelectSt(std::unique_ptr<TkrSqlSELECT> aSelect) {
    FSelectSt = std::move(aSelect);
}

void TkrSqlNonJoinTablePrimary::SetNonJoinTableExp(std::unique_ptr<TkrSqlNonJoinTableExp> aExpression) {
    FNonJoinTableExp = std::move(aExpression);
}

void TkrSqlNonJoinTablePrimary::SetExecStatement(std::unique_ptr<TkrSqlRootNode> aStatement) {
    if (aStatement && !aStatement->Is<TkrSqlExecStatement>()) krAssertionFailure(kUnit, __LINE__);
    FExecStatement = std::move(aStatement);
}

uint32_t TkrSqlNonJoinTablePrimary::Execute(TkrSqlContext* aContext, bool aLiveResult,
                                            TkrAbstractCursor*& aCursor, int32_t& aRecordsRead,
                                            int32_t& aRowsAffected) {
    if (FSelectSt) return FSelectSt->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    if (FNonJoinTableExp)
        return FNonJoinTableExp->Term().Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    if (FExecStatement)
        return FExecStatement->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    krAssertionFailure(kUnit, __LINE__);
}

void TkrSqlNonJoinTablePrimary::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (FSelectSt) FSelectSt->Bind(aPrebinding, aContext);
    if (FNonJoinTableExp) FNonJoinTableExp->Term().Bind(aPrebinding, aContext);
    if (FExecStatement) FExecStatement->Bind(aPrebinding, aContext);
}

bool TkrSqlNonJoinTablePrimary::RefersTo(std::u16string_view aTableName) {
    return (FExecStatement && FExecStatement->RefersTo(aTableName)) ||
           (FSelectSt && FSelectSt->RefersTo(aTableName)) ||
           (FNonJoinTableExp && FNonJoinTableExp->Term().RefersTo(aTableName));
}

bool TkrSqlNonJoinTablePrimary::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return (FExecStatement && FExecStatement->RefersTo2(aTableName, aColumnName)) ||
           (FSelectSt && FSelectSt->RefersTo2(aTableName, aColumnName)) ||
           (FNonJoinTableExp && FNonJoinTableExp->Term().RefersTo2(aTableName, aColumnName));
}

bool TkrSqlNonJoinTablePrimary::RefersToContextVars(TkrSqlContext* aContext) {
    return (FExecStatement && FExecStatement->RefersToContextVars(aContext)) ||
           (FSelectSt && FSelectSt->RefersToContextVars(aContext)) ||
           (FNonJoinTableExp && FNonJoinTableExp->Term().RefersToContextVars(aContext));
}

bool TkrSqlNonJoinTablePrimary::RefersToTemp() {
    if (FExecStatement) return true;
    if (FSelectSt) return FSelectSt->RefersToTemp();
    return FNonJoinTableExp && FNonJoinTableExp->Term().RefersToTemp();
}

bool TkrSqlNonJoinTablePrimary::Simplify(TkrSqlContext* aContext) {
    if (FSelectSt) return FSelectSt->Simplify(aContext);
    return FNonJoinTableExp && FNonJoinTableExp->Term().Simplify(aContext);
}

void TkrSqlNonJoinTablePrimary::Unbind() {
    if (FSelectSt) FSelectSt->Unbind();
    if (FNonJoinTableExp) FNonJoinTableExp->Term().Unbind();
    if (FExecStatement) FExecStatement->Unbind();
}

bool TkrSqlNonJoinTablePrimary::IsOrdered() const {
    if (FSelectSt) return FSelectSt->FOrderList != nullptr;
    return FNonJoinTableExp && FNonJoinTableExp->Term().IsOrdered();
}

bool TkrSqlNonJoinTablePrimary::IsSelectInto() const {
    return FSelectSt && !FSelectSt->FTargetTable.Get().empty();
}

TkrSqlSELECT& TkrSqlNonJoinTablePrimary::FilterSelect() const {
    if (!FSelectSt) throw EkrInternalSQLException(u"Only SELECT is allowed in SQL filter expressions");
    return *FSelectSt;
}

bool TkrSqlNonJoinTablePrimary::WhereIsValidFilterStatement() {
    return FSelectSt && FSelectSt->WhereIsValidFilterStatement();
}

void TkrSqlNonJoinTablePrimary::BindWhere(TkrSqlContext* aContext) {
    if (FSelectSt) FSelectSt->BindWhere(aContext);
}

TkrSqlTriStateBool TkrSqlNonJoinTablePrimary::EvaluateWhere(TkrSqlContext* aContext) {
    return FilterSelect().EvaluateWhere(aContext);
}

os::Variant TkrSqlNonJoinTablePrimary::EvaluateFirst(TkrSqlContext* aContext) {
    return FilterSelect().EvaluateFirst(aContext);
}

namespace {

template <class T>
std::unique_ptr<T> CopyUnder(const std::unique_ptr<T>& aNode, TkrSqlNode* aParent) {
    if (!aNode) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(aNode->Clone(aParent).release()));
}

}  // namespace

void TkrSqlNonJoinTablePrimary::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlNonJoinTablePrimary&>(aSource);
    FExecStatement = CopyUnder(source.FExecStatement, this);
    FSelectSt = CopyUnder(source.FSelectSt, this);
    FNonJoinTableExp = CopyUnder(source.FNonJoinTableExp, this);
    FAll = source.FAll;
}

bool TkrSqlNonJoinTablePrimary::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlNonJoinTablePrimary>()) return false;
    const auto& other = static_cast<const TkrSqlNonJoinTablePrimary&>(aNode);
    return FAll == other.FAll && NodesIdentical(FSelectSt.get(), other.FSelectSt.get()) &&
           NodesIdentical(FNonJoinTableExp.get(), other.FNonJoinTableExp.get()) &&
           NodesIdentical(FExecStatement.get(), other.FExecStatement.get());
}

void TkrSqlNonJoinTablePrimary::LoadFromStream(TkrSqlPSMReader& aStream) {
    FExecStatement.reset();
    FSelectSt.reset();
    FNonJoinTableExp.reset();
    std::unique_ptr<TkrSqlNode> nested = aStream.ReadNodeOpt(this);
    std::unique_ptr<TkrSqlNode> select = aStream.ReadNodeOpt(this);
    std::unique_ptr<TkrSqlNode> exec = aStream.ReadNodeOpt(this);
    const bool valid =
        (nested ? 1 : 0) + (select ? 1 : 0) + (exec ? 1 : 0) == 1 &&
        (!nested || nested->Is<TkrSqlNonJoinTableExp>()) && (!select || select->Is<TkrSqlSELECT>()) &&
        (!exec ||
         (exec->Is<TkrSqlExecStatement>() && static_cast<TkrSqlExecStatement&>(*exec).FFunctionCall));
    if (!valid) throw EkrInternalSQLException(u"Invalid query primary in stored statement");
    FNonJoinTableExp.reset(static_cast<TkrSqlNonJoinTableExp*>(nested.release()));
    FSelectSt.reset(static_cast<TkrSqlSELECT*>(select.release()));
    FExecStatement.reset(static_cast<TkrSqlRootNode*>(exec.release()));
    FAll = aStream.ReadBool();
}

void TkrSqlNonJoinTablePrimary::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNodeOpt(FNonJoinTableExp.get());
    aStream.WriteNodeOpt(FSelectSt.get());
    aStream.WriteNodeOpt(FExecStatement.get());
    aStream.WriteBool(FAll);
}

std::u16string TkrSqlNonJoinTablePrimary::ToString() const {
    // Not the statement's CALL text: the operand reads back only as TABLE ( call ).
    if (FExecStatement)
        return u" TABLE(" + static_cast<const TkrSqlExecStatement&>(*FExecStatement).CallText() + u")";
    if (FSelectSt) return FSelectSt->ToString();
    return FNonJoinTableExp ? u" (" + FNonJoinTableExp->ToString() + u")" : u"";
}

void TkrSqlNonJoinTablePrimary::Traverse(const TkrSqlCallback& aCallback, void* aUserData,
                                         bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FExecStatement) FExecStatement->Traverse(aCallback, aUserData, aIncludeNested);
    if (FSelectSt) FSelectSt->Traverse(aCallback, aUserData, aIncludeNested);
    if (FNonJoinTableExp) FNonJoinTableExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlNonJoinTableExp -------------------------------------------------------------------------------

TkrSqlNonJoinTableExp::TkrSqlNonJoinTableExp(TkrSqlNode* aParent) : TkrSqlLockNode(aParent) {}
TkrSqlNonJoinTableExp::~TkrSqlNonJoinTableExp() = default;

void TkrSqlNonJoinTableExp::SetNonJoinTableTerm(std::unique_ptr<TkrSqlNonJoinTableTerm> aTerm) {
    FNonJoinTableTerm = std::move(aTerm);
}

TkrSqlNonJoinTableTerm& TkrSqlNonJoinTableExp::Term() const {
    if (!FNonJoinTableTerm) krAssertionFailure(kUnit, __LINE__);
    return *FNonJoinTableTerm;
}

void TkrSqlNonJoinTableExp::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    FNonJoinTableTerm = CopyUnder(static_cast<const TkrSqlNonJoinTableExp&>(aSource).FNonJoinTableTerm, this);
}

bool TkrSqlNonJoinTableExp::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlNonJoinTableExp>() &&
           NodesIdentical(FNonJoinTableTerm.get(),
                          static_cast<const TkrSqlNonJoinTableExp&>(aNode).FNonJoinTableTerm.get());
}

void TkrSqlNonJoinTableExp::LoadFromStream(TkrSqlPSMReader& aStream) {
    FNonJoinTableTerm = aStream.ReadNodeAs<TkrSqlNonJoinTableTerm>(this);
}

void TkrSqlNonJoinTableExp::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteNode(Term()); }

std::u16string TkrSqlNonJoinTableExp::ToString() const {
    return FNonJoinTableTerm ? FNonJoinTableTerm->ToString() : u"";
}

void TkrSqlNonJoinTableExp::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FNonJoinTableTerm) FNonJoinTableTerm->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlNonJoinTableTerm ------------------------------------------------------------------------------

TkrSqlNonJoinTableTerm::TkrSqlNonJoinTableTerm(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}
TkrSqlNonJoinTableTerm::~TkrSqlNonJoinTableTerm() = default;

void TkrSqlNonJoinTableTerm::SetNonJoinTablePrimary(std::unique_ptr<TkrSqlNonJoinTablePrimary> aPrimary) {
    FNonJoinTablePrimary = std::move(aPrimary);
}

void TkrSqlNonJoinTableTerm::AddSetPrimary(std::unique_ptr<TkrSqlNonJoinTablePrimary> aPrimary, bool aAll) {
    aPrimary->FAll = aAll;
    FSetPrimaries.push_back(std::move(aPrimary));
}

std::vector<TkrSqlNonJoinTablePrimary*> TkrSqlNonJoinTableTerm::Primaries() const {
    std::vector<TkrSqlNonJoinTablePrimary*> primaries;
    if (FNonJoinTablePrimary) primaries.push_back(FNonJoinTablePrimary.get());
    for (const auto& primary : FSetPrimaries) primaries.push_back(primary.get());
    return primaries;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlNonJoinTableTerm::BuildIntersection(TkrSqlContext* aContext,
                                                                            int64_t& aRecordsRead) {
    Operand rows = IntersectionRows(*this, aContext, aRecordsRead);
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    std::unique_ptr<TkrSqlTableProxy> result =
        database->CreateTemporaryTableWithoutIndex(this, *rows.Definitions);
    WriteRows(*result, rows.Rows, rows.Columns);
    return result;
}

TkrSqlNonJoinTablePrimary& TkrSqlNonJoinTableTerm::FirstPrimary() const {
    if (!FNonJoinTablePrimary) krAssertionFailure(kUnit, __LINE__);
    return *FNonJoinTablePrimary;
}

void TkrSqlNonJoinTableTerm::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    for (TkrSqlNonJoinTablePrimary* primary : Primaries()) primary->Bind(aPrebinding, aContext);
}

uint32_t TkrSqlNonJoinTableTerm::Execute(TkrSqlContext* aContext, bool aLiveResult,
                                         TkrAbstractCursor*& aCursor, int32_t& aRecordsRead,
                                         int32_t& aRowsAffected) {
    if (FSetPrimaries.empty()) {
        TkrSqlUseGuard use(*this);
        return FirstPrimary().Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    }
    if (aCursor != nullptr) {
        aCursor->Free();
        aCursor = nullptr;
    }
    int64_t read = 0;
    std::unique_ptr<TkrSqlTableProxy> result = BuildIntersection(aContext, read);
    if (aContext != nullptr) aContext->LiveResultCursor = nullptr;  // a copy
    aRecordsRead += static_cast<int32_t>(std::min<int64_t>(read, INT32_MAX));
    result->SetLeaveCursorOpen(true);
    aCursor = result->Cursor();
    return 0;
}

bool TkrSqlNonJoinTableTerm::RefersTo(std::u16string_view aTableName) {
    for (TkrSqlNonJoinTablePrimary* primary : Primaries())
        if (primary->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlNonJoinTableTerm::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    for (TkrSqlNonJoinTablePrimary* primary : Primaries())
        if (primary->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

bool TkrSqlNonJoinTableTerm::RefersToContextVars(TkrSqlContext* aContext) {
    for (TkrSqlNonJoinTablePrimary* primary : Primaries())
        if (primary->RefersToContextVars(aContext)) return true;
    return false;
}

bool TkrSqlNonJoinTableTerm::RefersToTemp() {
    for (TkrSqlNonJoinTablePrimary* primary : Primaries())
        if (primary->RefersToTemp()) return true;
    return false;
}

bool TkrSqlNonJoinTableTerm::Simplify(TkrSqlContext* aContext) {
    for (TkrSqlNonJoinTablePrimary* primary : Primaries())
        if (primary->Simplify(aContext)) return true;
    return false;
}

void TkrSqlNonJoinTableTerm::Unbind() {
    for (TkrSqlNonJoinTablePrimary* primary : Primaries()) primary->Unbind();
}

bool TkrSqlNonJoinTableTerm::IsOrdered() const { return FSetPrimaries.empty() && FirstPrimary().IsOrdered(); }

bool TkrSqlNonJoinTableTerm::IsSelectInto() const {
    return FSetPrimaries.empty() && FirstPrimary().IsSelectInto();
}

bool TkrSqlNonJoinTableTerm::WhereIsValidFilterStatement() {
    return FirstPrimary().WhereIsValidFilterStatement();
}

void TkrSqlNonJoinTableTerm::BindWhere(TkrSqlContext* aContext) { FirstPrimary().BindWhere(aContext); }

TkrSqlTriStateBool TkrSqlNonJoinTableTerm::EvaluateWhere(TkrSqlContext* aContext) {
    return FirstPrimary().EvaluateWhere(aContext);
}

os::Variant TkrSqlNonJoinTableTerm::EvaluateFirst(TkrSqlContext* aContext) {
    return FirstPrimary().EvaluateFirst(aContext);
}

void TkrSqlNonJoinTableTerm::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlNonJoinTableTerm&>(aSource);
    auto clonePrimary = [this](const TkrSqlNonJoinTablePrimary& aPrimary) {
        return std::unique_ptr<TkrSqlNonJoinTablePrimary>(
            static_cast<TkrSqlNonJoinTablePrimary*>(aPrimary.Clone(this).release()));
    };
    FNonJoinTablePrimary.reset();
    FSetPrimaries.clear();
    if (source.FNonJoinTablePrimary) FNonJoinTablePrimary = clonePrimary(*source.FNonJoinTablePrimary);
    for (const auto& primary : source.FSetPrimaries) FSetPrimaries.push_back(clonePrimary(*primary));
    FAll = source.FAll;
    FSetOp = source.FSetOp;
}

bool TkrSqlNonJoinTableTerm::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlNonJoinTableTerm>()) return false;
    const auto& other = static_cast<const TkrSqlNonJoinTableTerm&>(aNode);
    if (FAll != other.FAll || FSetOp != other.FSetOp || FSetPrimaries.size() != other.FSetPrimaries.size() ||
        !NodesIdentical(FNonJoinTablePrimary.get(), other.FNonJoinTablePrimary.get()))
        return false;
    for (size_t i = 0; i < FSetPrimaries.size(); ++i)
        if (!FSetPrimaries[i]->Equals(*other.FSetPrimaries[i])) return false;
    return true;
}

void TkrSqlNonJoinTableTerm::LoadFromStream(TkrSqlPSMReader& aStream) {
    FSetPrimaries.clear();
    FNonJoinTablePrimary = aStream.ReadNodeAs<TkrSqlNonJoinTablePrimary>(this);
    FAll = aStream.ReadBool();
    const int32_t op = aStream.ReadInt();
    if (op != soUnion && op != soExcept)
        throw EkrInternalSQLException(u"Invalid set operator in a stored query: %d", {op});
    FSetOp = static_cast<TkrSqlSetOp>(op);
    const int32_t count = aStream.ReadCount(6);
    for (int32_t i = 0; i < count; ++i)
        FSetPrimaries.push_back(aStream.ReadNodeAs<TkrSqlNonJoinTablePrimary>(this));
}

void TkrSqlNonJoinTableTerm::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(*FNonJoinTablePrimary);
    aStream.WriteBool(FAll);
    aStream.WriteInt(FSetOp);
    aStream.WriteInt(static_cast<int32_t>(FSetPrimaries.size()));
    for (const auto& primary : FSetPrimaries) aStream.WriteNode(*primary);
}

std::u16string TkrSqlNonJoinTableTerm::ToString() const {
    std::u16string text = FNonJoinTablePrimary ? FNonJoinTablePrimary->ToString() : u"";
    for (const auto& primary : FSetPrimaries)
        text += (primary->FAll ? u" INTERSECT ALL " : u" INTERSECT ") + primary->ToString();
    return text;
}

void TkrSqlNonJoinTableTerm::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (TkrSqlNonJoinTablePrimary* primary : Primaries())
        primary->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlTableExp --------------------------------------------------------------------------------------

TkrSqlTableExp::TkrSqlTableExp(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}
TkrSqlTableExp::~TkrSqlTableExp() = default;

void TkrSqlTableExp::SetFirstOperand(std::unique_ptr<TkrSqlRootNode> aOperand) {
    FFirst = std::move(aOperand);
}

void TkrSqlTableExp::AddSetTerm(std::unique_ptr<TkrSqlNonJoinTableTerm> aSetTerm, TkrSqlSetOp aSetOp,
                                bool aAll) {
    aSetTerm->FSetOp = aSetOp;
    aSetTerm->FAll = aAll;
    FSetTerms.push_back(std::move(aSetTerm));
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlTableExp::BuildSetResult(TkrSqlContext* aContext,
                                                                 int64_t& aRecordsRead) {
    TkrSqlUseGuard use(*this);
    if (!FFirst) krAssertionFailure(kUnit, __LINE__);
    Operand left = ReadQuery(*FFirst, aContext, aRecordsRead);
    const int32_t columns = left.Columns;
    std::vector<Operand> operands;
    for (const auto& term : FSetTerms) {
        operands.push_back(ReadQuery(*term, aContext, aRecordsRead));
        CheckColumnCount(operands.back(), columns, *this);
    }
    std::unique_ptr<TkrSqlFieldDefList> definitions = std::move(left.Definitions);
    for (const Operand& operand : operands) definitions->CoerceTypes(*operand.Definitions);
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    std::unique_ptr<TkrSqlTableProxy> result = database->CreateTemporaryTableWithoutIndex(this, *definitions);

    // Inside the caller's explicit transaction nothing is started, and nothing of it is undone here:
    // the only thing written is the result, which a failure frees.
    const bool ownTransaction = !database->ExplicitTransInProgress();
    if (ownTransaction) {
        if (const uint32_t code = database->StartTransaction(false, true, false)) throw EkrSqlException(code);
    }
    try {
        std::vector<RowSet*> forms{&left.Rows};
        for (Operand& operand : operands) forms.push_back(&operand.Rows);
        UnifyForms(forms);
        RowSet rows = std::move(left.Rows);
        for (size_t t = 0; t < FSetTerms.size(); ++t) {
            const TkrSqlNonJoinTableTerm& term = *FSetTerms[t];
            RowSet operandRows = std::move(operands[t].Rows);
            if (term.FSetOp == soUnion) {
                rows.Take(operandRows);
                if (!term.FAll) RemoveDuplicates(rows);
                continue;
            }
            for (int32_t i = 0; i < definitions->Count(); ++i)
                if (!IsSortableFieldType(definitions->GetField(i).fdType))
                    throw EkrSqlException(
                        u"All columns participating in an EXCEPT statement must be sortable (%s)",
                        {definitions->GetField(i).fdName});
            MatchOperandRows(rows, operandRows, false, term.FAll);
        }
        WriteRows(*result, rows, columns);
        if (ownTransaction) database->Commit();
    } catch (...) {
        if (ownTransaction) {
            try {
                database->AbortTransaction();
            } catch (...) {
                // The operation's own error is the one to report.
            }
        }
        throw;
    }
    return result;
}

void TkrSqlTableExp::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (FFirst) FFirst->Bind(aPrebinding, aContext);
    for (const auto& term : FSetTerms) term->Bind(aPrebinding, aContext);
}

uint32_t TkrSqlTableExp::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                                 int32_t& aRecordsRead, int32_t& aRowsAffected) {
    if (aCursor != nullptr) {
        aCursor->Free();
        aCursor = nullptr;
    }
    if (FSetTerms.empty()) {
        if (!FFirst) krAssertionFailure(kUnit, __LINE__);
        return FFirst->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    }
    int64_t read = 0;
    std::unique_ptr<TkrSqlTableProxy> result = BuildSetResult(aContext, read);
    if (aContext != nullptr) aContext->LiveResultCursor = nullptr;  // a copy
    result->SetLeaveCursorOpen(true);
    aCursor = result->Cursor();
    return 0;
}

bool TkrSqlTableExp::RefersTo(std::u16string_view aTableName) {
    if (FFirst && FFirst->RefersTo(aTableName)) return true;
    for (const auto& term : FSetTerms)
        if (term->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlTableExp::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    if (FFirst && FFirst->RefersTo2(aTableName, aColumnName)) return true;
    for (const auto& term : FSetTerms)
        if (term->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

bool TkrSqlTableExp::Simplify(TkrSqlContext* aContext) {
    if (FFirst && FFirst->Simplify(aContext)) return true;
    for (const auto& term : FSetTerms)
        if (term->Simplify(aContext)) return true;
    return false;
}

void TkrSqlTableExp::Unbind() {
    TkrSqlUseGuard use(*this);
    if (FFirst) FFirst->Unbind();
    for (const auto& term : FSetTerms) term->Unbind();
}

void TkrSqlTableExp::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlTableExp&>(aSource);
    FFirst.reset();
    FSetTerms.clear();
    if (source.FFirst) FFirst.reset(static_cast<TkrSqlRootNode*>(source.FFirst->Clone(this).release()));
    for (const auto& term : source.FSetTerms)
        FSetTerms.emplace_back(static_cast<TkrSqlNonJoinTableTerm*>(term->Clone(this).release()));
}

bool TkrSqlTableExp::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlTableExp>()) return false;
    const auto& other = static_cast<const TkrSqlTableExp&>(aNode);
    if (FSetTerms.size() != other.FSetTerms.size() || !NodesIdentical(FFirst.get(), other.FFirst.get()))
        return false;
    for (size_t i = 0; i < FSetTerms.size(); ++i)
        if (!FSetTerms[i]->Equals(*other.FSetTerms[i])) return false;
    return true;
}

void TkrSqlTableExp::LoadFromStream(TkrSqlPSMReader& aStream) {
    FFirst.reset();
    FSetTerms.clear();
    for (int part = 0; part < 3; ++part) {
        std::unique_ptr<TkrSqlNode> node = aStream.ReadNodeOpt(this);
        if (!node) continue;
        if (FFirst || !krIsQueryNode(*node))
            throw EkrInternalSQLException(u"Stored query expression of a kind that is not supported yet");
        FFirst.reset(static_cast<TkrSqlRootNode*>(node.release()));
    }
    if (!FFirst) throw EkrInternalSQLException(u"Stored query expression without a first operand");
    const int32_t count = aStream.ReadCount(6);
    for (int32_t i = 0; i < count; ++i) FSetTerms.push_back(aStream.ReadNodeAs<TkrSqlNonJoinTableTerm>(this));
}

void TkrSqlTableExp::SaveToStream(TkrSqlPSMWriter& aStream) const {
    const bool nested = FFirst && FFirst->Is<TkrSqlTableExp>();
    aStream.WriteNodeOpt(nullptr);
    aStream.WriteNodeOpt(nested ? nullptr : FFirst.get());
    aStream.WriteNodeOpt(nested ? FFirst.get() : nullptr);
    aStream.WriteInt(static_cast<int32_t>(FSetTerms.size()));
    for (const auto& term : FSetTerms) aStream.WriteNode(*term);
}

std::u16string TkrSqlTableExp::ToString() const {
    std::u16string text = FFirst ? FFirst->ToString() : u"";
    if (FFirst && FFirst->Is<TkrSqlTableExp>()) text = u"(" + text + u")";
    for (const auto& term : FSetTerms) {
        text += term->FSetOp == soUnion ? u" UNION " : u" EXCEPT ";
        if (term->FAll) text += u" ALL ";
        text += term->ToString();
    }
    return text;
}

void TkrSqlTableExp::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FFirst) FFirst->Traverse(aCallback, aUserData, aIncludeNested);
    for (const auto& term : FSetTerms) term->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- Query results ---------------------------------------------------------------------------------------

bool krIsQueryNode(const TkrSqlNode& aNode) {
    return aNode.Is<TkrSqlSELECT>() || aNode.Is<TkrSqlNonJoinTableTerm>() || aNode.Is<TkrSqlTableExp>() ||
           aNode.Is<TkrSqlJoinTableExp>();
}

std::unique_ptr<TkrSqlTableProxy> krBuildQueryResult(TkrSqlRootNode& aQuery, TkrSqlContext* aContext,
                                                     int64_t& aRecordsRead) {
    if (aQuery.Is<TkrSqlSELECT>())
        return static_cast<TkrSqlSELECT&>(aQuery).BuildResultTable(aContext, aRecordsRead);
    if (aQuery.Is<TkrSqlNonJoinTableTerm>()) {
        auto& term = static_cast<TkrSqlNonJoinTableTerm&>(aQuery);
        // A term without INTERSECT operands is its SELECT.
        if (term.SetPrimariesCount() == 0 && term.NonJoinTablePrimary() != nullptr) {
            TkrSqlNonJoinTablePrimary& primary = *term.NonJoinTablePrimary();
            if (primary.SelectSt() != nullptr)
                return primary.SelectSt()->BuildResultTable(aContext, aRecordsRead);
            if (primary.NonJoinTableExp() != nullptr)
                return krBuildQueryResult(primary.NonJoinTableExp()->Term(), aContext, aRecordsRead);
        }
        // Otherwise a table of the term's own (a table function's rows are copied: its table is its own).
        return term.BuildIntersection(aContext, aRecordsRead);
    }
    if (aQuery.Is<TkrSqlTableExp>())
        return static_cast<TkrSqlTableExp&>(aQuery).BuildSetResult(aContext, aRecordsRead);
    if (aQuery.Is<TkrSqlJoinTableExp>())
        return static_cast<TkrSqlJoinTableExp&>(aQuery).BuildResultTable(aContext, aRecordsRead);
    if (aQuery.Is<TkrSqlTableFunctionCall>())
        return static_cast<TkrSqlTableFunctionCall&>(aQuery).BuildResultTable(aContext, aRecordsRead);
    krAssertionFailure(kUnit, __LINE__);
}

void krRegisterSqlSetOperationNodeClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlNonJoinTablePrimary>();
        RegisterSqlNodeClass<TkrSqlNonJoinTableExp>();
        RegisterSqlNodeClass<TkrSqlNonJoinTableTerm>();
        RegisterSqlNodeClass<TkrSqlTableExp>();
    });
}

}  // namespace kr
