#pragma once
// Filters: whether a record buffer (or, for a key filter, an index key) passes. A filter exists as a
// descriptor, which says what the filter is and can travel in a stream (from a client, or inside an
// index definition), and as an engine, the evaluating object made from a descriptor for one fields
// source. This file holds the two bases with their registries, the callback filter (a routine of the
// calling process) and the hubs, which combine several filters; the expression and SQL filters register
// themselves into the same registries.
//
// Stream frame of a filter descriptor: one length byte n, n bytes of the class name (8-bit), then the
// body that the class writes and reads.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/foundation/exceptions.h"

namespace kr::os {
class Stream;
}

namespace kr {

class IkrFieldsSource;
class IkrExceptionDataContainer;

KR_DECLARE_EXCEPTION(EkrBaseFilterDescriptorException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseFilterEngineException, EkrBaseException);

class TkrBaseFilterDescriptor : public TkrObject {
  public:
    // A class's Create reads the descriptor's body from the stream (after the class-name frame); nullptr
    // for classes without a stream form.
    using Class = TkrDescriptorClassOf<TkrBaseFilterDescriptor, os::Stream&>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }

    // Writes the frame and the body for a peer of aVersion: 0, or an error code with its message left as
    // the thread's pending text (12289 for classes without a stream form).
    virtual uint32_t WriteToStream(os::Stream& aStream, int32_t aVersion) const;
    // Reads a frame and its body: 0 and the descriptor, or an error code and nothing (9986 when the
    // class name is cut short, 12289 for a class nobody registered, else the code of the body's error).
    static uint32_t CreateFromStream(os::Stream& aStream,
                                     std::unique_ptr<TkrBaseFilterDescriptor>& aDescriptor);

    virtual void GetExceptionData(IkrExceptionDataContainer& aContainer) const;

  protected:
    TkrBaseFilterDescriptor() = default;
    // The class-name frame (streamable classes start their WriteToStream with it).
    void WriteClassNameFrame(os::Stream& aStream) const;
};

// A routine the cursor gives a key filter while it scans an index: true when the scan must stop, with
// the reason written into aResult.
struct TkrFilterCheckTimeOut {
    bool (*Check)(void* aContext, uint32_t& aResult) = nullptr;
    void* Context = nullptr;
    explicit operator bool() const noexcept { return Check != nullptr; }
    bool operator()(uint32_t& aResult) const { return Check(Context, aResult); }
};

class TkrBaseFilterEngine : public TkrObject {
  public:
    // A class's Create builds the engine for a descriptor and a fields source.
    using Class = TkrDescriptorClassOf<TkrBaseFilterEngine, const TkrBaseFilterDescriptor*, IkrFieldsSource*>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }

    ~TkrBaseFilterEngine() override;

    // The engine of the descriptor's class (its name with "Descriptor" replaced by "Engine"), inactive.
    // A class nobody registered raises 15503 "Unknown Filter engine".
    static std::unique_ptr<TkrBaseFilterEngine> CreateFor(const TkrBaseFilterDescriptor& aDescriptor,
                                                          IkrFieldsSource* aFieldsSource);

    // The handle by which cursors and clients name this engine (never 0).
    TkrFilterID FilterID() const noexcept { return bfFilterID; }
    IkrFieldsSource* FieldsSource() const noexcept { return bfFieldsSource; }
    bool Active() const { return bfGetActive(); }
    void SetActive(bool aValue) { bfSetActive(aValue); }

    virtual bool bfGetActive() const { return bfActive; }
    virtual void bfSetActive(bool aValue) { bfActive = aValue; }
    // A new engine for another fields source, from this engine's descriptor, with the same Active.
    virtual std::unique_ptr<TkrBaseFilterEngine> Duplicate(IkrFieldsSource* aFieldsSource) const;
    virtual std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const = 0;
    virtual bool MatchesBuffer(const uint8_t* aBuffer) = 0;
    // When aID is this engine's id: aFilter must hold this engine; it is freed and aFilter cleared.
    // Otherwise 10050 "Filter handle is invalid".
    virtual uint32_t RemoveFilter(TkrFilterID aID, std::unique_ptr<TkrBaseFilterEngine>& aFilter);
    // aID 0 addresses whichever engine receives the call; another id than the own one gives 10050.
    virtual uint32_t ActivateFilter(TkrFilterID aID);
    virtual uint32_t DeactivateFilter(TkrFilterID aID);
    virtual void Disconnect() {}
    virtual bool IsEvalLocal() const { return Active(); }
    virtual bool IsEvalRemote() const { return !IsEvalLocal(); }
    virtual void GetExceptionData(IkrExceptionDataContainer& aContainer) const;

    // Set by the cursor while a key filter scans an index (see TkrFilterCheckTimeOut).
    TkrFilterCheckTimeOut kfCheckTimeOut;
    uint32_t* kfResult = nullptr;

  protected:
    TkrBaseFilterEngine(const TkrBaseFilterDescriptor* aDescriptor, IkrFieldsSource* aFieldsSource);

  private:
    uint32_t SwitchActive(TkrFilterID aID, bool aActive);

    IkrFieldsSource* bfFieldsSource;
    bool bfActive = false;
    TkrFilterID bfFilterID;
};

// --- Callback filter ----------------------------------------------------------------------------------

// False rejects the buffer.
using TkrFilterCallback = bool (*)(void* aCookie, const uint8_t* aBuffer);

class TkrCallbackFilterDescriptor : public TkrBaseFilterDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    TkrCallbackFilterDescriptor(void* aCookie, TkrFilterCallback aCallback) noexcept
        : cbfdCallback(aCallback), cbfdCookie(aCookie) {}

    TkrFilterCallback Callback() const noexcept { return cbfdCallback; }
    void* Cookie() const noexcept { return cbfdCookie; }

  private:
    TkrFilterCallback cbfdCallback;
    void* cbfdCookie;
};

class TkrCallbackFilterEngine : public TkrBaseFilterEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // aDescriptor must be a callback filter descriptor.
    TkrCallbackFilterEngine(const TkrBaseFilterDescriptor* aDescriptor, IkrFieldsSource* aFieldsSource);

    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override;
    // False only when active, with a callback, and the callback rejects the buffer.
    bool MatchesBuffer(const uint8_t* aBuffer) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer) const override;

  private:
    TkrFilterCallback cbfeCallback = nullptr;
    void* cbfeCookie = nullptr;
};

// --- Hubs ---------------------------------------------------------------------------------------------

// Several descriptors that all must pass; owns them.
class TkrFilterDescriptorHub : public TkrBaseFilterDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    TkrFilterDescriptorHub() = default;
    ~TkrFilterDescriptorHub() override;

    void AddFilter(std::unique_ptr<TkrBaseFilterDescriptor> aDescriptor);
    // Removes and frees; an index out of range or a descriptor not held does nothing.
    void RemoveFilter(int32_t aIndex);
    void RemoveFilter(const TkrBaseFilterDescriptor* aDescriptor);
    int32_t FilterCount() const noexcept { return static_cast<int32_t>(fdhList.size()); }
    const TkrBaseFilterDescriptor& Filter(int32_t aIndex) const { return *fdhList.at(aIndex); }

    void GetExceptionData(IkrExceptionDataContainer& aContainer) const override;

  private:
    std::vector<std::unique_ptr<TkrBaseFilterDescriptor>> fdhList;
};

// Several engines over one fields source that all must pass; owns them.
class TkrFilterEngineHub : public TkrBaseFilterEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // With a descriptor (which must be a descriptor hub): an engine for each of its members.
    TkrFilterEngineHub(const TkrBaseFilterDescriptor* aDescriptor, IkrFieldsSource* aFieldsSource);
    // A hub of two engines, over aFilter1's fields source.
    TkrFilterEngineHub(std::unique_ptr<TkrBaseFilterEngine> aFilter1,
                       std::unique_ptr<TkrBaseFilterEngine> aFilter2);
    ~TkrFilterEngineHub() override;

    void AddFilter(std::unique_ptr<TkrBaseFilterEngine> aEngine);
    int32_t FilterCount() const noexcept { return static_cast<int32_t>(fehList.size()); }
    TkrBaseFilterEngine& Filter(int32_t aIndex) const { return *fehList.at(aIndex); }

    // Active when any member is.
    bool bfGetActive() const override;
    std::unique_ptr<TkrBaseFilterEngine> Duplicate(IkrFieldsSource* aFieldsSource) const override;
    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override;
    // Every member passes (an empty hub passes everything).
    bool MatchesBuffer(const uint8_t* aBuffer) override;
    // The hub's own id removes the whole hub; a member's id removes that member, and a hub left with one
    // member hands it to aFilter and frees itself (with none, aFilter is cleared).
    uint32_t RemoveFilter(TkrFilterID aID, std::unique_ptr<TkrBaseFilterEngine>& aFilter) override;
    uint32_t ActivateFilter(TkrFilterID aID) override;
    uint32_t DeactivateFilter(TkrFilterID aID) override;
    void Disconnect() override;
    bool IsEvalLocal() const override;
    bool IsEvalRemote() const override;

  private:
    uint32_t ForMembers(TkrFilterID aID, uint32_t (TkrBaseFilterEngine::*aSwitch)(TkrFilterID));

    std::vector<std::unique_ptr<TkrBaseFilterEngine>> fehList;
};

}  // namespace kr
