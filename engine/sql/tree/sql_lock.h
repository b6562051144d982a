#pragma once
// The use lock of compiled statements: one thread at a time uses a statement. A lock container counts
// the uses of the thread that holds it (re-entrant for that thread); another thread that begins use of
// a held container is refused at once with "slcBeginUse called by a different thread on an already in
// use lock container" (the statement lock of the server statement is what waits). The statements of one
// query share one container; each top-level statement has its own.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

class IkrSqlLockContainer : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{3C0D65E2-124A-4F02-BEAE-691CAE28CBFF}");
    // Begins a use by the calling thread; a container held by another thread is an internal assertion
    // error and stays as it was.
    virtual void slcBeginUse() = 0;
    // Ends a use of the holding thread; another thread, or more ends than begins, is an internal assertion
    // error.
    virtual void slcEndUse() = 0;
    virtual void Lock() = 0;
    virtual void UnLock() = 0;
    virtual int32_t UseCount() = 0;
    // True when unused, or used by the calling thread.
    virtual bool CanOwnerBeFreed() = 0;

  protected:
    ~IkrSqlLockContainer() = default;
};

class TkrSqlLockContainer : public TkrInterfacedObject, public IkrSqlLockContainer {
  public:
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    void slcBeginUse() override { slcBegin(false); }
    // slcBeginUse for a thread that holds what owns the container exclusively (a statement under its
    // session's lock): no other thread begins a use meanwhile, so the holder is claimed with a plain
    // store. A container held by another thread is refused as slcBeginUse refuses it.
    void slcBeginHeldUse() { slcBegin(true); }
    void slcEndUse() override;
    void Lock() override;
    void UnLock() override;
    int32_t UseCount() override { return slcInUse.load(std::memory_order_acquire); }
    bool CanOwnerBeFreed() override;
    // Makes an unused container held by the caller alone as a new one is (never used, no padlock), for
    // another node; false, and nothing changed, while a use is open.
    bool ResetForReuse() noexcept;

  protected:
    ~TkrSqlLockContainer() override;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    TkrPadlock& Padlock();
    void slcBegin(bool aHeld);

    std::atomic<TkrPadlock*> slcPadlock{nullptr};  // created on first use
    std::atomic<bool> slcEverUsed{false};          // a use began once
    std::atomic<int32_t> slcInUse{0};
    std::atomic<int32_t> slcInUseBy{0};  // thread holding the use, 0 when free
};

// A node that holds the use lock of its statement. The container is chosen when it is first needed,
// once the node's place in the tree is known: the enclosing SELECT's when there is one above the node,
// else the SELECT above the owner statement, else the container of an owner that is a table expression,
// else a new one.
class TkrSqlLockNode : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlLockNode, TkrSqlNode)

    explicit TkrSqlLockNode(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
    // A container this node made and holds alone is kept by the thread for the next node that needs a
    // new one (every new text's block makes one).
    ~TkrSqlLockNode() override;

    IkrSqlLockContainer& LockContainer();
    void snBeginUse() { LockContainer().slcBeginUse(); }
    void snEndUse() { LockContainer().slcEndUse(); }
    // snBeginUse for a caller that holds the node's owner exclusively (see slcBeginHeldUse); a container
    // the node shares with another node is begun as snBeginUse does.
    void snBeginHeldUse() {
        IkrSqlLockContainer& container = LockContainer();
        if (snMadeContainer != nullptr && &container == static_cast<IkrSqlLockContainer*>(snMadeContainer))
            snMadeContainer->slcBeginHeldUse();
        else
            container.slcBeginUse();
    }
    // A source that is a lock node takes this node's container; nothing else is copied.
    void Assign(const TkrSqlNode& aSource) override;
    // True once the container was chosen (it depends on the node's place in the tree).
    bool LockContainerChosen() const noexcept { return static_cast<bool>(snLockContainer); }

  protected:
    TkrSqlLockNode(TkrSqlNode* aParent, StatementTag aTag) : TkrSqlNode(aParent, aTag) {}

  private:
    Ref<IkrSqlLockContainer> snLockContainer;
    // The container this node made (not one it shares), while snLockContainer still holds it.
    TkrSqlLockContainer* snMadeContainer = nullptr;
};

// Begins use of a lock node for a scope and ends it when the scope is left.
class TkrSqlUseGuard {
  public:
    explicit TkrSqlUseGuard(TkrSqlLockNode& aNode) : fNode(aNode) { fNode.snBeginUse(); }
    // With aHeld, the caller holds the node's owner exclusively (snBeginHeldUse).
    TkrSqlUseGuard(TkrSqlLockNode& aNode, bool aHeld) : fNode(aNode) {
        if (aHeld)
            fNode.snBeginHeldUse();
        else
            fNode.snBeginUse();
    }
    ~TkrSqlUseGuard() noexcept(false) { fNode.snEndUse(); }
    TkrSqlUseGuard(const TkrSqlUseGuard&) = delete;
    TkrSqlUseGuard& operator=(const TkrSqlUseGuard&) = delete;

  private:
    TkrSqlLockNode& fNode;
};

}  // namespace kr
