#include "engine/server/simple_monitor.h"

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/exception_conversion.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace kr {

namespace {

// The arguments of one notification, converted as the events take them.
class Args {
  public:
    explicit Args(TkrNotifyArgs aArgs) : fArgs(aArgs) {}

    const TkrNotifyArg& At(size_t aIndex) const {
        if (aIndex >= fArgs.size()) throw os::EConvertError(u"Missing argument of an engine action");
        return fArgs[aIndex];
    }
    std::u16string Str(size_t aIndex) const {
        if (auto* s = std::get_if<std::u16string_view>(&At(aIndex))) return std::u16string(*s);
        throw os::EConvertError(u"Invalid argument type");
    }
    bool Bool(size_t aIndex) const {
        const TkrNotifyArg& arg = At(aIndex);
        if (auto* b = std::get_if<bool>(&arg)) return *b;
        if (auto* i = std::get_if<int32_t>(&arg)) return (*i & 0xFF) != 0;
        throw os::EConvertError(u"Invalid argument type");
    }
    int32_t Int(size_t aIndex) const {
        const TkrNotifyArg& arg = At(aIndex);
        if (auto* i = std::get_if<int32_t>(&arg)) return *i;
        if (auto* i = std::get_if<int64_t>(&arg)) return static_cast<int32_t>(*i);
        throw os::EConvertError(u"Invalid argument type");
    }
    void* Ptr(size_t aIndex) const {
        if (auto* p = std::get_if<void*>(&At(aIndex))) return *p;
        throw os::EConvertError(u"Invalid argument type");
    }
    // An object argument of class T (nullptr passes; another class is a type error).
    template <class T>
    T* Obj(size_t aIndex) const {
        const TkrNotifyArg& arg = At(aIndex);
        if (auto* o = std::get_if<TkrObject*>(&arg)) return Cast<T>(*o);
        if (auto* o = std::get_if<os::Persistent*>(&arg)) return Cast<T>(*o);
        if (auto* o = std::get_if<os::Stream*>(&arg)) return Cast<T>(*o);
        throw os::EConvertError(u"Invalid argument type");
    }

  private:
    template <class T, class P>
    static T* Cast(P* aObject) {
        if (aObject == nullptr) return nullptr;
        if (auto* typed = dynamic_cast<T*>(aObject)) return typed;
        throw os::EConvertError(u"Invalid class typecast");
    }

    TkrNotifyArgs fArgs;
};

}  // namespace

void TkrCustomSimpleMonitor::ExtendableObjectCreated(TkrExtendableServerObject* aExtendableObject) {
    TkrBaseEngineMonitor::ExtendableObjectCreated(aExtendableObject);
    const bool attach =
        ((AttachTo & krAttachToBit(katCursor)) && dynamic_cast<TkrAbstractCursor*>(aExtendableObject)) ||
        ((AttachTo & krAttachToBit(katDatabase)) && dynamic_cast<TkrAbstractDatabase*>(aExtendableObject)) ||
        ((AttachTo & krAttachToBit(katSession)) && dynamic_cast<TkrAbstractSession*>(aExtendableObject)) ||
        ((AttachTo & krAttachToBit(katTransContext)) &&
         dynamic_cast<TkrAbstractTransContext*>(aExtendableObject));
    if (attach) new TkrSimpleMonitorExtender(this, aExtendableObject);  // owned by the object and the monitor
}

uint32_t TkrCustomSimpleMonitor::Dispatch(TkrSimpleMonitorExtender* aExtender, TkrEngineAction aAction,
                                          bool aBefore, TkrNotifyArgs aArgs) {
    try {
        if (OnAction) OnAction(aExtender, aAction, aBefore, aArgs);
        const Args a(aArgs);
        Ext e = aExtender;
        const bool b = aBefore;
        switch (aAction) {
            case eaCreate:
                if (OnCreate) OnCreate(e, b);
                break;
            case eaDestroy:
                if (OnDestroy) OnDestroy(e, b);
                break;
            case eaAliasAdd:
                if (OnAliasAdd) OnAliasAdd(e, b, a.Str(0));
                break;
            case eaAliasDelete:
                if (OnAliasDelete) OnAliasDelete(e, b, a.Str(0));
                break;
            case eaAliasModify:
                if (OnAliasModify) OnAliasModify(e, b, a.Str(0), a.Str(1), a.Str(2));
                break;
            case eaAliasGetList:
                if (OnAliasGetList) OnAliasGetList(e, b, a.Obj<TkrList>(0));
                break;
            case eaAliasGetPath:
                if (OnAliasGetPath) OnAliasGetPath(e, b, a.Str(0), static_cast<std::u16string*>(a.Ptr(1)));
                break;
            case eaCloseInactiveFolders:
                if (OnCloseInactiveFolders) OnCloseInactiveFolders(e, b);
                break;
            case eaCloseInactiveTables:
                if (OnCloseInactiveTables) OnCloseInactiveTables(e, b);
                break;
            case eaGetRegisteredClassList:
                if (OnGetRegisteredClassList)
                    OnGetRegisteredClassList(e, b, static_cast<TkrClassListType>(a.Int(0)),
                                             a.Obj<os::StringList>(1));
                break;
            case eaTransactionStart:
                if (OnTransactionStart) OnTransactionStart(e, b, a.Bool(0), a.Bool(1));
                break;
            case eaTransactionCommit:
                if (OnTransactionCommit) OnTransactionCommit(e, b);
                break;
            case eaTransactionRollback:
                if (OnTransactionRollback) OnTransactionRollback(e, b);
                break;
            case eaTableBuild:
                if (OnTableBuild) OnTableBuild(e, b, a.Bool(0), a.Str(1), a.Obj<TkrDataDictionary>(2));
                break;
            case eaTablePack:
                if (OnTablePack) OnTablePack(e, b, a.Str(0));
                break;
            case eaTableRebuildIndex:
                if (OnTableRebuildIndex) OnTableRebuildIndex(e, b, a.Str(0), a.Int(1));
                break;
            case eaTableRestructure:
                if (OnTableRestructure)
                    OnTableRestructure(e, b, a.Str(0), a.Obj<TkrDataDictionary>(1),
                                       a.Obj<TkrBaseTableMapperDescriptor>(2));
                break;
            case eaTableAddIndex:
                if (OnTableAddIndex) OnTableAddIndex(e, b, a.Str(0), a.Obj<TkrIndexDescriptor>(1));
                break;
            case eaTableDropIndex:
                if (OnTableDropIndex) OnTableDropIndex(e, b, a.Str(0), a.Str(1), a.Int(2));
                break;
            case eaTableRename:
                if (OnTableRename) OnTableRename(e, b, a.Str(0), a.Str(1));
                break;
            case eaTableDelete:
                if (OnTableDelete) OnTableDelete(e, b, a.Str(0));
                break;
            case eaTableEmpty:
                if (OnTableEmpty) OnTableEmpty(e, b, a.Str(0));
                break;
            case eaTableRecover:
                if (OnTableRecover) OnTableRecover(e, b, a.Str(0));
                break;
            case eaTableExists:
                if (OnTableExists) OnTableExists(e, b, a.Str(0), static_cast<bool*>(a.Ptr(1)));
                break;
            case eaTableGetDictionary:
                if (OnTableGetDictionary) OnTableGetDictionary(e, b, a.Str(0), a.Obj<TkrDataDictionary>(1));
                break;
            case eaTableGetList:
                if (OnTableGetList) OnTableGetList(e, b, a.Obj<os::StringList>(0));
                break;
            case eaRecordGet:
                if (OnRecordGet)
                    OnRecordGet(e, b, static_cast<TkrLockType>(a.Int(0)),
                                static_cast<PkrByteArray>(a.Ptr(1)));
                break;
            case eaRecordInsert:
                // (lock type, record, address of the reference number)
                if (OnRecordInsert)
                    OnRecordInsert(e, b, static_cast<TkrLockType>(a.Int(0)),
                                   static_cast<PkrByteArray>(a.Ptr(1)));
                break;
            case eaRecordModify:
                // (new record, stored record, release flag, address of the reference number)
                if (OnRecordModify)
                    OnRecordModify(e, b, static_cast<PkrByteArray>(a.Ptr(0)),
                                   static_cast<PkrByteArray>(a.Ptr(1)), a.Bool(2));
                break;
            case eaRecordDelete:
                if (OnRecordDelete) OnRecordDelete(e, b, static_cast<PkrByteArray>(a.Ptr(0)));
                break;
            default:
                break;  // reach OnAction only
        }
        return 0;
    } catch (const os::Exception&) {
        TkrExtendableServerObject* object = aExtender->ExtendableObject();
        return ConvertException(std::current_exception(), EventLog(),
                                static_cast<IkrExceptionData*>(aExtender),
                                object != nullptr ? object->MinVersion() : 0);
    }
}

uint32_t TkrSimpleMonitorExtender::Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) {
    auto* monitor = dynamic_cast<TkrCustomSimpleMonitor*>(Monitor());
    return monitor != nullptr ? monitor->Dispatch(this, aAction, aBefore, aArgs) : 0;
}

namespace {

struct SimpleMonitorRegistration {
    SimpleMonitorRegistration() { TkrRegisterableComponent::rcRegister<TkrSimpleMonitor>(); }
    ~SimpleMonitorRegistration() { TkrRegisterableComponent::rcUnregister(TkrSimpleMonitor::StaticClass()); }
} gSimpleMonitorRegistration;

}  // namespace

}  // namespace kr
