#pragma once
// The system database: the engine tables in which the data server keeps its own state (users and their
// table passwords, component settings, web applications, registered assemblies), all in one folder, the
// system folder.
//
// The system tables are not opened through the engine that serves the clients: once per process a private
// internal server engine is made (no SQL engine, no security monitor), and every user of the system
// database gets a session and a database of its own on the system folder through it. The system folder
// can be set until the first system database opens; from then on it is fixed for the life of the process.
// The folder's transaction file is held exclusively by the process that opened it first: a second process
// on the same folder is refused with the "already active" text.
//
// TkrDatabaseWrapper wraps any engine database (table checks, building from a dictionary, cursors);
// TkrSystemDatabase owns its session and database on the system folder; TkrsdCursorWrapper is a
// dataset-like wrapper of one cursor (current record buffer, browse/insert/edit state, field access by
// name or number, text BLOBs). Failing engine calls raise EkrBaseDictionaryException with the engine code.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/engine_interface.h"

namespace kr {

class TkrServerEngine;
class TkrDataDictionary;
class TkrFieldsDescriptor;
class TkrSystemDatabase;

inline constexpr std::u16string_view krSystemDatabaseActiveText =
    u"KorvidDB Server is already active from this folder. You can not have more than one instance running "
    u"accessing the same settings and systems files. If you need more than one server, please start it from "
    u"a different location and make sure to set the transport ports to different values to avoid collisions";

// Sets the system folder and answers true, while no internal system engine exists; afterwards it changes
// nothing and answers false. A relative folder is taken relative to the program's folder.
bool krSetSystemDatabaseFolder(std::u16string_view aFolder);
// The system folder set (absolute), or empty.
std::u16string krSystemDatabaseFolder();
// False (and nothing) when no folder is set; else creates the folder when missing ("Could not create
// system database folder: <folder>"), makes sure the internal engine exists, and opens a new system
// database on the folder, which the caller owns.
bool krOpenSystemDatabase(std::unique_ptr<TkrSystemDatabase>& aDatabase);
// The internal engine, or nullptr before the first open.
TkrServerEngine* krSystemEngine() noexcept;
// Ends the internal engine (it must have no sessions left) and clears the folder: what the end of the
// process does; tests call it between cases.
void krFinalizeSystemStorage();

class TkrsdCursorWrapper;

class TkrDatabaseWrapper {
  public:
    explicit TkrDatabaseWrapper(TkrAbstractDatabase* aDatabase) : sdDatabase(aDatabase) {}
    virtual ~TkrDatabaseWrapper() = default;
    TkrDatabaseWrapper(const TkrDatabaseWrapper&) = delete;
    TkrDatabaseWrapper& operator=(const TkrDatabaseWrapper&) = delete;

    TkrAbstractDatabase* Database() const noexcept { return sdDatabase; }

    // No password, system tables allowed.
    bool TableExists(std::u16string_view aTableName);
    // Builds the table from aDict (no overwrite, persistent) when it does not exist: true when it built it.
    bool EnsureTable(std::u16string_view aTableName, TkrDataDictionary& aDict);
    // A cursor on the table (read-write, shared, 10000 ms), positioned on the first record.
    virtual std::unique_ptr<TkrsdCursorWrapper> GetTable(std::u16string_view aTableName);

    virtual void sdOpen() {}

  protected:
    TkrAbstractDatabase* sdDatabase;
};

class TkrSystemDatabase : public TkrDatabaseWrapper {
  public:
    // aPath: the folder (created when missing).
    explicit TkrSystemDatabase(std::u16string_view aPath);
    ~TkrSystemDatabase() override;

    const std::u16string& Path() const noexcept { return sdPath; }
    // Opens a session of this process (no origin: the system folder is a trusted session's only) and a
    // read-write shared database on the folder; raises the "already active" text when the folder cannot
    // be had for writing.
    void sdOpen() override;
    // Closes the database and the session, then the engine's inactive tables, so the files are released.
    void Close();

  private:
    std::u16string sdPath;
    TkrAbstractSession* sdSession = nullptr;
};

enum TkrsdCursorWrapperState : uint8_t { krdsBrowse, krdsInsert, krdsEdit };

class TkrsdCursorWrapper {
  public:
    // Takes over aCursor; DoFirst positions on the first record.
    TkrsdCursorWrapper(TkrAbstractCursor* aCursor, std::u16string_view aTableName, bool aDoFirst);
    ~TkrsdCursorWrapper();
    TkrsdCursorWrapper(const TkrsdCursorWrapper&) = delete;
    TkrsdCursorWrapper& operator=(const TkrsdCursorWrapper&) = delete;

    TkrAbstractCursor* Cursor() const noexcept { return cwCursor; }
    PkrByteArray RecordBuffer() const noexcept { return cwRecordBuffer; }
    TkrsdCursorWrapperState State() const noexcept { return cwState; }
    bool Bof() const noexcept { return cwBof; }
    bool Eof() const noexcept { return cwEof; }
    bool OwnCursor() const noexcept { return fOwnCursor; }
    void SetOwnCursor(bool aValue) noexcept { fOwnCursor = aValue; }
    const std::u16string& TableName() const noexcept { return cwTableName; }

    void First();
    void Last();
    void Next();
    void Prior();
    void Edit();
    void EditBuffer();
    void Insert();
    void Post();
    void PostBuffer();
    void Cancel();
    void Delete();
    void EmptyTable();
    uint32_t RecordCount();

    int32_t FieldCount() const;
    std::u16string FieldName(int32_t aIndex) const;
    // -1 when there is no such field.
    int32_t GetFieldIndex(std::u16string_view aFieldName) const;
    // The field type's ordinal plus 100.
    int32_t GetFieldType(int32_t aIndex) const;
    int32_t GetFieldLength(int32_t aIndex) const;
    bool GetFieldRequired(int32_t aIndex) const;
    os::Variant GetFieldByName(std::u16string_view aFieldName);
    os::Variant GetFieldByIndex(int32_t aIndex);
    // Refused in browse state.
    void SetFieldByName(std::u16string_view aFieldName, const os::Variant& aValue);
    void SetFieldByIndex(int32_t aIndex, const os::Variant& aValue);
    // The first record whose first two key fields of the current index equal the two values.
    bool FindKey(const std::vector<os::Variant>& aValues);
    // Text BLOB fields (memo or wide memo); 10038 for an unknown field, 10000 for another type.
    std::u16string GetBlob(std::u16string_view aFieldName);
    void SetBlobValue(std::u16string_view aFieldName, std::u16string_view aValue);

  private:
    void cwCheck(uint32_t aResult) const;
    void cwSetState(TkrsdCursorWrapperState aState);
    void cwCheckNotEditing() const;
    void cwCheckEditing() const;
    int32_t cwBlobField(std::u16string_view aFieldName) const;
    TkrFieldsDescriptor& Fields() const;

    bool fOwnCursor = true;
    TkrAbstractCursor* cwCursor;
    PkrByteArray cwRecordBuffer = nullptr;
    std::u16string cwTableName;
    TkrsdCursorWrapperState cwState = krdsBrowse;
    bool cwBof = false;
    bool cwEof = false;
};

// --- The cursor wrapper as an interface (server scripts) ---

class IkrErrorInt : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{78C7A30E-BB23-46F0-A534-9244418D3634}");
    // The text of the last error, cleared by reading it (no operation here stores one: empty).
    virtual std::u16string LastError() = 0;

  protected:
    ~IkrErrorInt() = default;
};

class IkrExtendableServerObject : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{A8126EE4-5D7F-4F10-8AEA-005A403D267E}");

  protected:
    ~IkrExtendableServerObject() = default;
};

// The operations of TkrsdCursorWrapper, in this order; each answers S_OK, or E_UNEXPECTED for any failure
// (no exception leaves the interface), and hands its value out through the last argument. Eof and Bof are
// 16-bit Booleans (-1 true, 0 false).
class IkrCursor : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{8942344E-ED47-4C40-B284-268BC8D22D6F}");
    virtual os::HRESULT GetTableName(std::u16string& aValue) = 0;
    virtual os::HRESULT GetFieldCount(int32_t& aValue) = 0;
    virtual os::HRESULT GetFieldIndex(std::u16string_view aFieldName, int32_t& aValue) = 0;
    virtual os::HRESULT GetFieldName(int32_t aIndex, std::u16string& aValue) = 0;
    virtual os::HRESULT Eof(int16_t& aValue) = 0;
    virtual os::HRESULT Bof(int16_t& aValue) = 0;
    virtual os::HRESULT First() = 0;
    virtual os::HRESULT Last() = 0;
    virtual os::HRESULT Next() = 0;
    virtual os::HRESULT Prior() = 0;
    virtual os::HRESULT Edit() = 0;
    virtual os::HRESULT EditBuffer() = 0;
    virtual os::HRESULT Insert() = 0;
    virtual os::HRESULT Post() = 0;
    virtual os::HRESULT PostBuffer() = 0;
    virtual os::HRESULT Cancel() = 0;
    virtual os::HRESULT Delete() = 0;
    virtual os::HRESULT RecordCount(int32_t& aValue) = 0;
    virtual os::HRESULT EmptyTable() = 0;
    virtual os::HRESULT GetFieldByName(std::u16string_view aFieldName, os::Variant& aValue) = 0;
    virtual os::HRESULT SetFieldByName(std::u16string_view aFieldName, const os::Variant& aValue) = 0;
    virtual os::HRESULT GetFieldByIndex(int32_t aFieldIndex, os::Variant& aValue) = 0;
    virtual os::HRESULT SetFieldByIndex(int32_t aFieldIndex, const os::Variant& aValue) = 0;
    virtual os::HRESULT GetFieldType(int32_t aIndex, int32_t& aValue) = 0;
    virtual os::HRESULT GetFieldLength(int32_t aIndex, int32_t& aValue) = 0;
    virtual os::HRESULT GetFieldRequired(int32_t aIndex, bool& aValue) = 0;

  protected:
    ~IkrCursor() = default;
};

// Hands a cursor wrapper out as IkrCursor (also IkrErrorInt and IkrExtendableServerObject); the interface
// object owns the wrapper.
Ref<IkrCursor> krCursorInterface(std::unique_ptr<TkrsdCursorWrapper> aWrapper);

}  // namespace kr
