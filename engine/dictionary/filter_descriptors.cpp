/*
 * Turns filter descriptors into evaluating engines and back, and reads descriptors from a stream.
 * Both directions work by class name: a frame's name is looked up in the descriptor registry, and
 * an engine is found by rewriting its descriptor's name and searching the engine registry. Each
 * engine takes an id from the object registry when it is constructed and gives it up when it is
 * destroyed; removal and switching go by that id. The hubs own their members and forward calls to
 * them, so a tree of descriptors becomes a tree of engines of the same shape. Removal can free the
 * engine it is called on, so callers must go on through the owning pointer they passed in.
 */
#include "engine/dictionary/filter_descriptors.h"

#include <algorithm>
#include <string>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/simple_expression_filter.h"
#include "engine/dictionary/sql_filter.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/object_registry.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr std::u16string_view kCannotCreateFromStream = u"%s can not be created from a stream";
constexpr std::u16string_view kWriteNotSupported = u"WriteToStream is not supported by %s";
constexpr std::u16string_view kFilterDescriptorNotSupported = u"Filter descriptor not supported: %s";
// CreateFor fills the first place with "Filter" and the second with the engine class name it
// looked for, as in: Unknown Filter engine: "TkrLonelyEngine".
constexpr std::u16string_view kUnknownEngine = u"Unknown %s engine: \"%s\"";

// The table takes addresses of the ClassInfo objects, and those objects in turn carry the address
// of this function, so a class and its registry can find each other.
TkrDescriptorRegistry& FilterDescriptorRegistry() {
    return krFamilyRegistry<TkrBaseFilterDescriptor>({{&TkrCallbackFilterDescriptor::ClassInfo},
                                                      {&TkrFilterDescriptorHub::ClassInfo},
                                                      {&TkrSimpleExpressionFilterDescriptor::ClassInfo},
                                                      {&TkrSqlFilterDescriptor::ClassInfo}});
}

// Names here must match the descriptor names after "Descriptor" is replaced by "Engine", or
// CreateFor will not find the class.
TkrDescriptorRegistry& FilterEngineRegistry() {
    return krFamilyRegistry<TkrBaseFilterEngine>({{&TkrCallbackFilterEngine::ClassInfo},
                                                  {&TkrFilterEngineHub::ClassInfo},
                                                  {&TkrSimpleExpressionFilterEngine::ClassInfo},
                                                  {&TkrSqlFilterEngine::ClassInfo}});
}

// Checks the real type before an engine reads class-specific fields. A null pointer also ends in
// EConvertError, because dynamic_cast of null yields null.
template <class T>
const T& DescriptorAs(const TkrBaseFilterDescriptor* aDescriptor) {
    const T* typed = dynamic_cast<const T*>(aDescriptor);
    if (typed == nullptr) throw os::EConvertError(u"Invalid class typecast");
    return *typed;
}

}  // namespace

// --- TkrBaseFilterDescriptor ----------------------------------------------------------------------------

const TkrBaseFilterDescriptor::Class TkrBaseFilterDescriptor::ClassInfo{
    {u"TkrBaseFilterDescriptor", nullptr, &FilterDescriptorRegistry}, nullptr};

// Default for classes without a stream form: it fails before anything is written, so the stream
// stays as it was. ClassType is virtual, so the message names the actual class.
uint32_t TkrBaseFilterDescriptor::WriteToStream(os::Stream&, int32_t) const {
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, kWriteNotSupported, {ClassType().Name});
}

// The length must fit in one byte, so a name beyond 255 characters is cut and the byte agrees with
// what follows. "TkrTestThresholdFilterDescriptor" gives the byte 32 and then 32 characters.
void TkrBaseFilterDescriptor::WriteClassNameFrame(os::Stream& aStream) const {
    const std::string name = os::Utf16ToAscii(ClassType().Name);
    const auto length = static_cast<uint8_t>(std::min<size_t>(name.size(), 255));
    aStream.WriteBuffer(&length, 1);
    aStream.WriteBuffer(name.data(), length);
}

uint32_t TkrBaseFilterDescriptor::CreateFromStream(os::Stream& aStream,
                                                   std::unique_ptr<TkrBaseFilterDescriptor>& aDescriptor) {
    // Cleared before anything can fail, so no error path leaves the caller with a descriptor from
    // an earlier call.
    aDescriptor.reset();
    uint8_t length = 0;
    if (aStream.Read(&length, 1) != 1) return DBIERR_INVALIDPARAM;
    std::string name(length, '\0');
    if (aStream.Read(name.data(), length) != length) return DBIERR_INVALIDPARAM;
    const std::u16string className = os::AsciiToUtf16(name);
    const TkrDescriptorRegistry& registry = ClassInfo.GetList();
    const TkrDescriptorClass* found = registry.Find(className);
    // Accepts the short form of a name: "TkrTestThresholdFilter" is not found as it stands, but is
    // found as "TkrTestThresholdFilterDescriptor".
    if (found == nullptr) found = registry.Find(className + u"Descriptor");
    // The ancestry check must come before the cast below, which is valid just for classes of the
    // descriptor family. The message carries the name as read, without the suffix tried above.
    if (found == nullptr || !found->InheritsFrom(ClassInfo))
        return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, kFilterDescriptorNotSupported,
                                              {className});
    const auto& descriptorClass = static_cast<const Class&>(*found);
    // A registered class may still have no stream form. Its null Create must be caught here, since
    // the call below goes through that pointer.
    if (descriptorClass.Create == nullptr)
        return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, kCannotCreateFromStream, {found->Name});
    try {
        aDescriptor = descriptorClass.Create(aStream);
    } catch (...) {
        // Whatever the body raised becomes its code, with the details left as the thread's pending text.
        aDescriptor.reset();
        // Must run inside the handler, while the exception is still the current one.
        return ConvertCurrentException();
    }
    return 0;
}

void TkrBaseFilterDescriptor::GetExceptionData(IkrExceptionDataContainer&) const {}

// --- TkrBaseFilterEngine --------------------------------------------------------------------------------

const TkrBaseFilterEngine::Class TkrBaseFilterEngine::ClassInfo{
    {u"TkrBaseFilterEngine", nullptr, &FilterEngineRegistry}, nullptr};

// The id is taken in the base, before the derived constructor body runs. If that body throws, for
// instance on a wrong descriptor type, the base destructor still runs and unregisters the id.
TkrBaseFilterEngine::TkrBaseFilterEngine(const TkrBaseFilterDescriptor*, IkrFieldsSource* aFieldsSource)
    : bfFieldsSource(aFieldsSource), bfFilterID(TkrObjectRegistry::Instance().Register(this)) {}

TkrBaseFilterEngine::~TkrBaseFilterEngine() { TkrObjectRegistry::Instance().Unregister(bfFilterID); }

std::unique_ptr<TkrBaseFilterEngine> TkrBaseFilterEngine::CreateFor(
    const TkrBaseFilterDescriptor& aDescriptor, IkrFieldsSource* aFieldsSource) {
    // The replacement works inside the name too: "TkrFilterDescriptorHub" becomes
    // "TkrFilterEngineHub".
    const std::u16string name = krReplaceText(aDescriptor.ClassType().Name, u"Descriptor", u"Engine");
    const TkrDescriptorClass* found = ClassInfo.GetList().Find(name);
    if (found == nullptr || !found->InheritsFrom(ClassInfo) ||
        static_cast<const Class*>(found)->Create == nullptr)
        throw EkrBaseFilterEngineException(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine,
                                           {std::u16string_view(u"Filter"), name});
    std::unique_ptr<TkrBaseFilterEngine> engine =
        static_cast<const Class*>(found)->Create(&aDescriptor, aFieldsSource);
    engine->SetActive(false);
    return engine;
}

// The descriptor carries no active state and CreateFor returns an inactive engine, so the state is
// copied in a separate step at the end.
std::unique_ptr<TkrBaseFilterEngine> TkrBaseFilterEngine::Duplicate(IkrFieldsSource* aFieldsSource) const {
    const std::unique_ptr<TkrBaseFilterDescriptor> descriptor = CreateDescriptor();
    std::unique_ptr<TkrBaseFilterEngine> engine = CreateFor(*descriptor, aFieldsSource);
    engine->SetActive(Active());
    return engine;
}

// The id is compared first, so a foreign id returns an error without touching aFilter. The pointer
// must own this very engine, because resetting it is what destroys the engine.
uint32_t TkrBaseFilterEngine::RemoveFilter(TkrFilterID aID, std::unique_ptr<TkrBaseFilterEngine>& aFilter) {
    if (aID != bfFilterID) return DBIERR_NOSUCHFILTER;
    if (aFilter.get() != this) krAssertionFailure(u"filter_descriptors.cpp", __LINE__);
    aFilter.reset();  // frees this engine: nothing of it may be touched below
    return 0;
}

uint32_t TkrBaseFilterEngine::SwitchActive(TkrFilterID aID, bool aActive) {
    if (aID != 0 && aID != bfFilterID) return DBIERR_NOSUCHFILTER;
    SetActive(aActive);
    return 0;
}

uint32_t TkrBaseFilterEngine::ActivateFilter(TkrFilterID aID) { return SwitchActive(aID, true); }
uint32_t TkrBaseFilterEngine::DeactivateFilter(TkrFilterID aID) { return SwitchActive(aID, false); }

void TkrBaseFilterEngine::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    aContainer.AddValue(u"Active", bfActive);
}

// --- Callback filter ------------------------------------------------------------------------------------

const TkrCallbackFilterDescriptor::Class TkrCallbackFilterDescriptor::ClassInfo{
    {u"TkrCallbackFilterDescriptor", &TkrBaseFilterDescriptor::ClassInfo, &FilterDescriptorRegistry},
    nullptr};

// Make supplies the Create that CreateFor calls. The matching descriptor class has a null Create
// instead, as it cannot be read from a stream.
const TkrCallbackFilterEngine::Class TkrCallbackFilterEngine::ClassInfo{
    {u"TkrCallbackFilterEngine", &TkrBaseFilterEngine::ClassInfo, &FilterEngineRegistry},
    &TkrCallbackFilterEngine::Class::Make<TkrCallbackFilterEngine>};

// Copies the callback and cookie out of the descriptor, so the descriptor need not outlive the
// engine.
TkrCallbackFilterEngine::TkrCallbackFilterEngine(const TkrBaseFilterDescriptor* aDescriptor,
                                                 IkrFieldsSource* aFieldsSource)
    : TkrBaseFilterEngine(aDescriptor, aFieldsSource) {
    const auto& descriptor = DescriptorAs<TkrCallbackFilterDescriptor>(aDescriptor);
    cbfeCallback = descriptor.Callback();
    cbfeCookie = descriptor.Cookie();
}

// Hands on the same cookie pointer, so a duplicate made through this descriptor calls the same
// routine with the same cookie.
std::unique_ptr<TkrBaseFilterDescriptor> TkrCallbackFilterEngine::CreateDescriptor() const {
    return std::make_unique<TkrCallbackFilterDescriptor>(cbfeCookie, cbfeCallback);
}

// The conditions are tested from left to right, so an inactive engine or one without a callback
// passes the buffer and calls nothing.
bool TkrCallbackFilterEngine::MatchesBuffer(const uint8_t* aBuffer) {
    return !(Active() && cbfeCallback != nullptr && !cbfeCallback(cbfeCookie, aBuffer));
}

void TkrCallbackFilterEngine::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    TkrBaseFilterEngine::GetExceptionData(aContainer);
    aContainer.AddValue(u"Cookie", static_cast<const void*>(cbfeCookie));
}

// --- Descriptor hub -------------------------------------------------------------------------------------

const TkrFilterDescriptorHub::Class TkrFilterDescriptorHub::ClassInfo{
    {u"TkrFilterDescriptorHub", &TkrBaseFilterDescriptor::ClassInfo, &FilterDescriptorRegistry}, nullptr};

// The standard does not fix the order in which a vector destroys its elements, so the loop sets
// it.
TkrFilterDescriptorHub::~TkrFilterDescriptorHub() {
    while (!fdhList.empty()) fdhList.pop_back();  // the last member first
}

// Null is dropped here, which lets the other methods dereference members without a check.
void TkrFilterDescriptorHub::AddFilter(std::unique_ptr<TkrBaseFilterDescriptor> aDescriptor) {
    if (aDescriptor) fdhList.push_back(std::move(aDescriptor));
}

// Later members move down by one: after removing index 1 of three, the former index 2 is index 1.
void TkrFilterDescriptorHub::RemoveFilter(int32_t aIndex) {
    if (aIndex >= 0 && aIndex < FilterCount()) fdhList.erase(fdhList.begin() + aIndex);
}

// Compares addresses, not contents. After a match the caller's pointer dangles, since the hub
// owned the descriptor.
void TkrFilterDescriptorHub::RemoveFilter(const TkrBaseFilterDescriptor* aDescriptor) {
    const auto at =
        std::find_if(fdhList.begin(), fdhList.end(), [&](const auto& d) { return d.get() == aDescriptor; });
    if (at != fdhList.end()) fdhList.erase(at);
}

void TkrFilterDescriptorHub::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    TkrBaseFilterDescriptor::GetExceptionData(aContainer);
    for (int32_t i = 0; i < FilterCount(); ++i) {
        const Ref<IkrExceptionDataContainer> member =
            aContainer.AddContainer(u"Filters[" + os::IntToStr(i) + u"]");
        fdhList[i]->GetExceptionData(*member);
    }
}

// --- Engine hub -----------------------------------------------------------------------------------------

const TkrFilterEngineHub::Class TkrFilterEngineHub::ClassInfo{
    {u"TkrFilterEngineHub", &TkrBaseFilterEngine::ClassInfo, &FilterEngineRegistry},
    &TkrFilterEngineHub::Class::Make<TkrFilterEngineHub>};

// A null descriptor gives an empty hub, which Duplicate then fills. Members go through CreateFor,
// so a nested descriptor hub becomes a nested engine hub.
TkrFilterEngineHub::TkrFilterEngineHub(const TkrBaseFilterDescriptor* aDescriptor,
                                       IkrFieldsSource* aFieldsSource)
    : TkrBaseFilterEngine(aDescriptor, aFieldsSource) {
    if (aDescriptor == nullptr) return;
    const auto& hub = DescriptorAs<TkrFilterDescriptorHub>(aDescriptor);
    for (int32_t i = 0; i < hub.FilterCount(); ++i) AddFilter(CreateFor(hub.Filter(i), aFieldsSource));
}

// The fields source is read while the base is initialised, before aFilter1 is moved from in the
// body. A null argument adds no member.
TkrFilterEngineHub::TkrFilterEngineHub(std::unique_ptr<TkrBaseFilterEngine> aFilter1,
                                       std::unique_ptr<TkrBaseFilterEngine> aFilter2)
    : TkrBaseFilterEngine(nullptr, aFilter1 ? aFilter1->FieldsSource() : nullptr) {
    AddFilter(std::move(aFilter1));
    AddFilter(std::move(aFilter2));
}

TkrFilterEngineHub::~TkrFilterEngineHub() {
    while (!fehList.empty()) fehList.pop_back();
}

void TkrFilterEngineHub::AddFilter(std::unique_ptr<TkrBaseFilterEngine> aEngine) {
    if (aEngine) fehList.push_back(std::move(aEngine));
}

// Worked out from the members on each call, not from the stored flag; an empty hub is inactive.
bool TkrFilterEngineHub::bfGetActive() const {
    return std::any_of(fehList.begin(), fehList.end(), [](const auto& e) { return e->Active(); });
}

// Copies member by member so that each keeps its own state. Going through a descriptor, as the
// base does, would bring all members back inactive.
std::unique_ptr<TkrBaseFilterEngine> TkrFilterEngineHub::Duplicate(IkrFieldsSource* aFieldsSource) const {
    auto hub = std::make_unique<TkrFilterEngineHub>(nullptr, aFieldsSource);
    for (const auto& member : fehList) hub->AddFilter(member->Duplicate(aFieldsSource));
    return hub;
}

std::unique_ptr<TkrBaseFilterDescriptor> TkrFilterEngineHub::CreateDescriptor() const {
    auto hub = std::make_unique<TkrFilterDescriptorHub>();
    for (const auto& member : fehList) hub->AddFilter(member->CreateDescriptor());
    return hub;
}

// Stops at the first refusal, so later members are not asked. Activity is not tested here because
// each member decides that for itself.
bool TkrFilterEngineHub::MatchesBuffer(const uint8_t* aBuffer) {
    for (const auto& member : fehList)
        if (!member->MatchesBuffer(aBuffer)) return false;
    return true;
}

// The hub's own id goes to the base version; otherwise the ids of direct members are searched.
// With three members the hub survives a removal, with two it gives way to the remaining one, and
// with one the caller's pointer ends up empty.
uint32_t TkrFilterEngineHub::RemoveFilter(TkrFilterID aID, std::unique_ptr<TkrBaseFilterEngine>& aFilter) {
    if (aID == FilterID()) return TkrBaseFilterEngine::RemoveFilter(aID, aFilter);
    const auto at =
        std::find_if(fehList.begin(), fehList.end(), [aID](const auto& e) { return e->FilterID() == aID; });
    if (at == fehList.end()) return DBIERR_NOSUCHFILTER;
    if (aFilter.get() != this) krAssertionFailure(u"filter_descriptors.cpp", __LINE__);
    fehList.erase(at);
    if (fehList.size() == 1) {
        // The survivor has to leave the list first, because assigning it to aFilter destroys the
        // hub together with whatever the list still owns. The local variable keeps it alive in
        // between.
        std::unique_ptr<TkrBaseFilterEngine> last = std::move(fehList.front());
        fehList.clear();
        aFilter = std::move(last);  // frees this hub
    } else if (fehList.empty()) {
        aFilter.reset();  // frees this hub
    }
    return 0;
}

// Id 0 switches every member and returns the last one's code. For another id the loop stops at the
// first success; otherwise the next member's DBIERR_NOSUCHFILTER would overwrite the 0. The hub's
// own id is not compared, and an empty hub returns DBIERR_NOSUCHFILTER even for id 0. The call
// through the member pointer is virtual, so a nested hub passes the id on to its members.
uint32_t TkrFilterEngineHub::ForMembers(TkrFilterID aID,
                                        uint32_t (TkrBaseFilterEngine::*aSwitch)(TkrFilterID)) {
    uint32_t result = DBIERR_NOSUCHFILTER;
    for (const auto& member : fehList) {
        result = ((*member).*aSwitch)(aID);
        if (aID != 0 && result == 0) break;
    }
    return result;
}

uint32_t TkrFilterEngineHub::ActivateFilter(TkrFilterID aID) {
    return ForMembers(aID, &TkrBaseFilterEngine::ActivateFilter);
}

uint32_t TkrFilterEngineHub::DeactivateFilter(TkrFilterID aID) {
    return ForMembers(aID, &TkrBaseFilterEngine::DeactivateFilter);
}

void TkrFilterEngineHub::Disconnect() {
    TkrBaseFilterEngine::Disconnect();
    for (const auto& member : fehList) member->Disconnect();
}

bool TkrFilterEngineHub::IsEvalLocal() const {
    return std::any_of(fehList.begin(), fehList.end(), [](const auto& e) { return e->IsEvalLocal(); });
}

// Not the negation of IsEvalLocal as in the base: a hub can be both at once, for example with one
// active and one inactive callback engine, and an empty hub is neither.
bool TkrFilterEngineHub::IsEvalRemote() const {
    return std::any_of(fehList.begin(), fehList.end(), [](const auto& e) { return e->IsEvalRemote(); });
}

}  // namespace kr
