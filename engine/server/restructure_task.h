#pragma once
// The restructure task: every record of a source table (and of its nested tables) is mapped into a target
// table of another layout, the target's indexes are built in one bulk pass per table, and, when both
// tables live in one database (restructure, pack), the target then takes the source's name. With two
// databases (backup) no name changes.
//
// The preparing database operation has opened the source read-only and exclusive and the target
// read-write and exclusive, each through a private database, and hands both cursors and a table mapper
// descriptor to the container; the container owns them (and the private databases) from then on.
//
// Per table pair one transaction on the target's context holds the whole copy: records go straight into
// the target's record engine, their keys into a bulk builder that writes the indexes at the end; any
// failure (mapping, validation, a key violation, a differing record count: 8962, cancelling: 13062) rolls
// the pair back and ends the task. A failed or cancelled task deletes the target table and leaves the
// source as it was; a successful swap leaves exactly one table of the source's name (the old table goes
// through a unique "<name>_Backup" name on disk, which is deleted at the end; temporary and in-memory
// tables are swapped by delete-then-rename). The swap runs under the folder's table padlock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/server_tasks.h"

namespace kr {

class TkrServerTableCursor;
class TkrServerDatabase;
class TkrBaseTableMapperDescriptor;
class TkrBaseRecordMapperDescriptor;
class TkrServerRestructureContainer;
class TkrServerRestructureTaskInfo;

// Steps the table tasks share (the recover task takes them from here).
// The server database of a task's cursor (9990 for another kind).
TkrServerDatabase* krTaskDatabaseOf(TkrServerTableCursor* aCursor);
// The name of a nested table's counterpart below aRootName: the descriptor's map-to name "." (or empty)
// keeps aPath, one beginning with "." is taken below aPath, any other below the root.
std::u16string krNestedTargetName(const std::u16string& aRootName, const std::u16string& aPath,
                                  const TkrBaseTableMapperDescriptor& aDesc);
// Marks every file of the cursor's table to be written through at commit, unless the table is temporary
// or held in memory.
void krMarkTransWriteThrough(TkrServerTableCursor* aCursor);
// Copies the named streams of the source table to the target table, all but "DICT" and "$TableName".
// With aStopAtFailure the first failure ends the copy with its code; otherwise a stream that cannot be
// copied is passed over.
// Frees the two private databases of a task container, once when they are one object; a failure to free
// one is passed over. Both pointers are nullptr afterwards.
void krFreeTaskDatabases(TkrServerDatabase*& aSource, TkrServerDatabase*& aTarget) noexcept;
// Frees the nodes of a task container (their cursors with them), the last first.
template <class Node>
void krFreeTaskNodes(std::vector<std::unique_ptr<Node>>& aNodes) noexcept {
    while (!aNodes.empty()) {
        try {
            aNodes.pop_back();
        } catch (...) {
        }
    }
}
uint32_t krCopyTableStreams(TkrServerTableCursor* aSource, TkrServerTableCursor* aTarget,
                            bool aStopAtFailure);

// One source table mapped onto one target table.
class TkrServerRestructureNode {
  public:
    // Owns both cursors; aMapperDesc (nullptr: nothing to copy) belongs to the container.
    TkrServerRestructureNode(TkrServerRestructureContainer* aOwner, TkrServerTableCursor* aSourceCursor,
                             TkrServerTableCursor* aTargetCursor,
                             const TkrBaseRecordMapperDescriptor* aMapperDesc);
    ~TkrServerRestructureNode();
    TkrServerRestructureNode(const TkrServerRestructureNode&) = delete;
    TkrServerRestructureNode& operator=(const TkrServerRestructureNode&) = delete;

    // Copies the records; raises the node's error as an engine exception.
    void Execute();
    // Hands the cursors back (the node no longer frees them).
    void DetachCursors() noexcept;

    TkrServerTableCursor* SourceCursor() const noexcept { return srnSourceCursor; }
    TkrServerTableCursor* TargetCursor() const noexcept { return srnTargetCursor; }
    uint32_t RecordCount() const noexcept { return srnRecordCount; }
    uint32_t RecordsRead() const noexcept { return srnRecordsRead; }
    uint32_t RecordsWritten() const noexcept { return srnRecordsWritten; }

  private:
    // The copy inside the node's transaction; answers the result.
    uint32_t srnCopy();

    TkrServerRestructureContainer* srnOwner;
    TkrServerTableCursor* srnSourceCursor;
    TkrServerTableCursor* srnTargetCursor;
    const TkrBaseRecordMapperDescriptor* srnMapperDesc;
    uint32_t srnRecordCount = 0;
    uint32_t srnError = 0;
    bool srnTransactionStarted = false;
    uint32_t srnRecordsRead = 0;
    uint32_t srnRecordsWritten = 0;
};

class TkrServerRestructureContainer {
  public:
    // Takes both cursors (and their databases) and a copy of aMapperDesc; opens the nested tables the
    // descriptor maps. On failure nothing is taken: the caller keeps and frees the cursors.
    TkrServerRestructureContainer(TkrServerTableCursor* aSourceCursor, TkrServerTableCursor* aTargetCursor,
                                  const TkrBaseTableMapperDescriptor& aMapperDesc);
    // Frees the nodes, the databases (once when they are one) and the descriptor copy; a container that
    // never ran deletes its target table.
    ~TkrServerRestructureContainer();
    TkrServerRestructureContainer(const TkrServerRestructureContainer&) = delete;
    TkrServerRestructureContainer& operator=(const TkrServerRestructureContainer&) = delete;

    // Copies, swaps (one database) and releases the tables; answers the result (also in the final
    // snapshot).
    uint32_t Execute();
    // Adds the base counts and forwards to the task; true: cancelled.
    bool MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode);
    TkrAbstractSession* GetSession() const;
    uint32_t GetRecordCount() const;
    // The overall counts of the last snapshot.
    uint32_t RecordsRead() const noexcept { return srcCurrentRecordsRead; }
    uint32_t RecordsWritten() const noexcept { return srcCurrentRecordsWritten; }

    TkrServerRestructureTaskInfo* srcOwner = nullptr;

  private:
    // The nested tables below aDesc, depth first.
    void srcAddNested(const TkrBaseTableMapperDescriptor& aDesc, const std::u16string& aPath);
    // The name swap of one database (under the folder's table padlock); the nodes are gone before.
    uint32_t srcSwap(uint32_t aResult);

    std::vector<std::unique_ptr<TkrServerRestructureNode>> srcNodes;
    TkrServerDatabase* srcSourceDatabase = nullptr;
    TkrServerDatabase* srcTargetDatabase = nullptr;
    std::unique_ptr<TkrBaseTableMapperDescriptor> srcMapperDesc;
    std::u16string srcPassword;
    std::u16string srcSourceName;
    std::u16string srcTargetName;
    uint32_t srcBaseRecordsRead = 0;
    uint32_t srcBaseRecordsWritten = 0;
    uint32_t srcCurrentRecordsRead = 0;
    uint32_t srcCurrentRecordsWritten = 0;
    bool srcExecuted = false;
};

class TkrServerRestructureTaskInfo : public TkrServerTaskInfo {
    KR_OS_CLASS(TkrServerRestructureTaskInfo, TkrServerTaskInfo)

  public:
    // Owns aContainer; the total is the container's record count.
    explicit TkrServerRestructureTaskInfo(std::unique_ptr<TkrServerRestructureContainer> aContainer);
    void Execute() override;
    uint32_t Error() const noexcept { return rtiError; }

  protected:
    // Frees the container (after a running Execute has ended).
    ~TkrServerRestructureTaskInfo() override;

  private:
    std::unique_ptr<TkrServerRestructureContainer> rtiContainer;
    uint32_t rtiError = 0;
};

}  // namespace kr
