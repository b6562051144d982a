#pragma once
// Helpers of the tests of whole dictionary streams and of the descriptors inside them, beside those of
// core_descriptor_test_fixture.h: dictionaries written to and read from bytes, byte patches of streams,
// and a small streamable filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dictionary/core_descriptor_test_fixture.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/foundation/exceptions.h"
#include "platform/stream.h"

namespace kr::testing {

inline Bytes DictionaryBytes(const TkrDataDictionary& aDictionary, int32_t aClientVersion) {
    os::BytesStream stream;
    aDictionary.WriteToStream(stream, aClientVersion);
    return stream.Bytes();
}

inline void ReadDictionary(TkrDataDictionary& aDictionary, const Bytes& aBytes,
                           std::u16string_view aBaseName = u"T") {
    os::BytesStream stream(aBytes);
    aDictionary.ReadFromStream(stream, aBaseName);
}

inline Bytes AsciiBytes(std::string_view aText) { return Bytes(aText.begin(), aText.end()); }

// Position of the first occurrence of aPattern in aBytes; fails the test when there is none.
inline size_t FindBytes(const Bytes& aBytes, const Bytes& aPattern, size_t aFrom = 0) {
    const auto at = std::search(aBytes.begin() + static_cast<std::ptrdiff_t>(aFrom), aBytes.end(),
                                aPattern.begin(), aPattern.end());
    EXPECT_NE(at, aBytes.end()) << "pattern not found";
    return static_cast<size_t>(at - aBytes.begin());
}

// Replaces the first occurrence of aFrom (which must exist) by aTo.
inline Bytes ReplaceBytes(Bytes aBytes, const Bytes& aFrom, const Bytes& aTo) {
    const size_t at = FindBytes(aBytes, aFrom);
    if (at >= aBytes.size()) return aBytes;
    aBytes.erase(aBytes.begin() + static_cast<std::ptrdiff_t>(at),
                 aBytes.begin() + static_cast<std::ptrdiff_t>(at + aFrom.size()));
    aBytes.insert(aBytes.begin() + static_cast<std::ptrdiff_t>(at), aTo.begin(), aTo.end());
    return aBytes;
}

// A tag, a length byte and ASCII text.
inline Bytes TaggedText(uint8_t aTag, std::string_view aText) {
    Bytes bytes;
    bytes.reserve(2 + aText.size());
    bytes.push_back(aTag);
    bytes.push_back(static_cast<uint8_t>(aText.size()));
    for (const char c : aText) bytes.push_back(static_cast<uint8_t>(c));
    return bytes;
}
// The short string form (tag 06) and the identifier form (tag 07) of ASCII text.
inline Bytes ShortString(std::string_view aText) { return TaggedText(0x06, aText); }
inline Bytes Ident(std::string_view aText) { return TaggedText(0x07, aText); }

// A filter that passes buffers whose first byte is at least its threshold. Its body is the threshold
// byte; a body of 0xFF raises 15498 while it is read.
class TkrTestThresholdFilterDescriptor : public TkrBaseFilterDescriptor {
  public:
    static std::unique_ptr<TkrBaseFilterDescriptor> FromStream(os::Stream& aStream) {
        uint8_t threshold = 0;
        aStream.ReadBuffer(&threshold, 1);
        if (threshold == 0xFF) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
        return std::make_unique<TkrTestThresholdFilterDescriptor>(threshold);
    }
    static inline const Class ClassInfo{
        {u"TkrTestThresholdFilterDescriptor", &TkrBaseFilterDescriptor::ClassInfo,
         TkrBaseFilterDescriptor::ClassInfo.GetList},
        &FromStream};
    const Class& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrTestThresholdFilterDescriptor(uint8_t aThreshold) : Threshold(aThreshold) {}
    uint32_t WriteToStream(os::Stream& aStream, int32_t) const override {
        WriteClassNameFrame(aStream);
        aStream.WriteBuffer(&Threshold, 1);
        return 0;
    }
    uint8_t Threshold;
};

class TkrTestThresholdFilterEngine : public TkrBaseFilterEngine {
  public:
    static inline const Class ClassInfo{{u"TkrTestThresholdFilterEngine", &TkrBaseFilterEngine::ClassInfo,
                                         TkrBaseFilterEngine::ClassInfo.GetList},
                                        &Class::Make<TkrTestThresholdFilterEngine>};
    const Class& ClassType() const noexcept override { return ClassInfo; }

    TkrTestThresholdFilterEngine(const TkrBaseFilterDescriptor* aDescriptor, IkrFieldsSource* aFieldsSource)
        : TkrBaseFilterEngine(aDescriptor, aFieldsSource),
          fThreshold(static_cast<const TkrTestThresholdFilterDescriptor*>(aDescriptor)->Threshold) {}
    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override {
        return std::make_unique<TkrTestThresholdFilterDescriptor>(fThreshold);
    }
    bool MatchesBuffer(const uint8_t* aBuffer) override { return !Active() || aBuffer[0] >= fThreshold; }

  private:
    uint8_t fThreshold;
};

// Registers the test filter once.
inline void RegisterTestFilter() {
    static const bool registered = [] {
        TkrBaseFilterDescriptor::ClassInfo.GetList().Register(TkrTestThresholdFilterDescriptor::ClassInfo);
        TkrBaseFilterEngine::ClassInfo.GetList().Register(TkrTestThresholdFilterEngine::ClassInfo);
        return true;
    }();
    (void)registered;
}

}  // namespace kr::testing
