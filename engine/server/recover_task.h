#pragma once
// The recover task: salvages the records of a damaged table without trusting its indexes or block chains.
// Every physical block of every file that holds records of the table (or of one of its nested tables) is
// read once, in file order; a block whose owner identifier is a table's record engine gives the records it
// still holds. Each record goes into "<name>_Recovered" (same layout); a record that cannot be stored
// there (a key violation, a failed validation, a BLOB that cannot be copied) goes into "<name>_Failed"
// (fields only) with the BLOBs that can be copied. An unreadable block is counted as read, not as written,
// and skipped, so the records of the blocks after it are still recovered. The damaged table is not changed.
//
// The whole run is one outer transaction on the target database, each record a nested level and each BLOB
// copy one level deeper, so a record that fails midway leaves nothing behind. Cancelling (13062) or a
// record that fits neither table (15509) stops the run; what was stored so far is committed. The counts
// of the status count blocks. The thread runs with a 24-hour deadline that the engine calls cannot shorten.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/server_tasks.h"

namespace kr {

class TkrServerTableCursor;
class TkrServerDatabase;
class TkrServerRootTable;
class TkrBaseFile;
class TkrServerRecoverContainer;
class TkrServerRecoverTaskInfo;
class TkrServerFolder;

// A damaged table is opened for recovery without its indices and full-text engines. Once no cursor uses
// it any more this takes it out of the folder, so that the next cursor opens it whole again (nothing
// when it is not open, or in use).
void krCloseRecoveryTable(TkrServerFolder& aFolder, std::u16string_view aTableName) noexcept;

// One damaged table with its recovered and failed tables.
class TkrServerRecoverNode {
  public:
    // Owns the three cursors; copies the source's auto-increment value to both targets.
    TkrServerRecoverNode(TkrServerRecoverContainer* aOwner, TkrServerTableCursor* aSourceCursor,
                         TkrServerTableCursor* aTargetCursor, TkrServerTableCursor* aFailedCursor);
    ~TkrServerRecoverNode();
    TkrServerRecoverNode(const TkrServerRecoverNode&) = delete;
    TkrServerRecoverNode& operator=(const TkrServerRecoverNode&) = delete;

    // The records of one block image; true: stop (the container's result says why).
    bool IterateBlock(uint32_t& aResult, uint32_t aBlockNr, const void* aBlock);
    void DetachCursors() noexcept;

    int32_t ID() const noexcept { return srnID; }
    int32_t FileNumber() const noexcept { return srnFileNumber; }
    TkrServerTableCursor* SourceCursor() const noexcept { return srnSourceCursor; }
    TkrServerTableCursor* TargetCursor() const noexcept { return srnTargetCursor; }
    TkrServerTableCursor* FailedCursor() const noexcept { return srnFailedCursor; }

  private:
    // Stores one recovered record; answers the result (0: go on).
    uint32_t srnStoreRecord(const uint8_t* aRecord);
    // Copies the raw record into aCursor's buffer with its BLOBs; false when a BLOB failed (with
    // aStopAtFailure the rest stay unread).
    bool srnFillBuffer(TkrServerTableCursor* aCursor, const uint8_t* aRecord, std::vector<uint8_t>& aBuffer,
                       bool aStopAtFailure);

    TkrServerRecoverContainer* srnOwner;
    TkrServerTableCursor* srnSourceCursor;
    TkrServerTableCursor* srnTargetCursor;
    TkrServerTableCursor* srnFailedCursor;
    std::vector<int32_t> srnBlobFields;
    int32_t srnID = -1;
    int32_t srnFileNumber = 0;
    std::vector<uint8_t> srnTargetBuffer;
    std::vector<uint8_t> srnFailedBuffer;
};

class TkrServerRecoverContainer {
  public:
    // Takes the three cursors and their databases (target and failed cursor share one); opens the nested
    // tables. On failure nothing is taken.
    TkrServerRecoverContainer(TkrServerTableCursor* aSourceCursor, TkrServerTableCursor* aTargetCursor,
                              TkrServerTableCursor* aFailedCursor);
    ~TkrServerRecoverContainer();
    TkrServerRecoverContainer(const TkrServerRecoverContainer&) = delete;
    TkrServerRecoverContainer& operator=(const TkrServerRecoverContainer&) = delete;

    uint32_t Execute();
    bool MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, uint32_t aErrorCode);
    TkrAbstractSession* GetSession() const;
    uint32_t GetTotalBlockCount() const;
    uint32_t BlocksRead() const noexcept { return srcCurrentBlocksRead; }
    uint32_t BlocksWritten() const noexcept { return srcCurrentBlocksWritten; }

    TkrServerRecoverTaskInfo* srcOwner = nullptr;

  private:
    friend class TkrServerRecoverNode;
    void srcAddNested(const std::u16string& aPath, const class TkrBaseTableMapperDescriptor& aDesc);
    // The walk over one file's blocks; false when it stopped.
    bool srcIterateFile(uint32_t aFileNumber, uint32_t& aResult);

    std::vector<std::unique_ptr<TkrServerRecoverNode>> srcNodes;
    TkrServerRootTable* srcSourceRootTable = nullptr;
    TkrServerDatabase* srcSourceDatabase = nullptr;
    TkrServerDatabase* srcTargetDatabase = nullptr;
    std::u16string srcPassword;
    std::u16string srcSourceName;
    std::u16string srcTargetName;
    std::u16string srcFailedName;
    uint32_t srcBaseBlocksRead = 0;
    uint32_t srcBaseBlocksWritten = 0;
    uint32_t srcCurrentBlocksRead = 0;
    uint32_t srcCurrentBlocksWritten = 0;
    uint32_t srcBlocksRead = 0;
    uint32_t srcBlocksWritten = 0;
    // Per file number: recover identifier -> node (nullptr where none).
    std::vector<std::vector<TkrServerRecoverNode*>> srcIDMap;
    // Per file number: the damaged table's file, nullptr when no node uses it.
    std::vector<TkrBaseFile*> srcFiles;
};

class TkrServerRecoverTaskInfo : public TkrServerTaskInfo {
    KR_OS_CLASS(TkrServerRecoverTaskInfo, TkrServerTaskInfo)

  public:
    explicit TkrServerRecoverTaskInfo(std::unique_ptr<TkrServerRecoverContainer> aContainer);
    void Execute() override;
    uint32_t Error() const noexcept { return rtiError; }

  protected:
    ~TkrServerRecoverTaskInfo() override;

  private:
    std::unique_ptr<TkrServerRecoverContainer> rtiContainer;
    uint32_t rtiError = 0;
};

}  // namespace kr
