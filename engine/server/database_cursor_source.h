#pragma once
// Outside providers of cursors for a database: a source registered with a database is asked, in
// registration order, for a cursor of a table name that the database's folder cannot open. The control
// interface handed back at registration takes the source off the database again (Unregister; also when the
// control goes); a control that outlives its database does nothing.
#include <cstdint>
#include <string_view>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/objects.h"

namespace kr {

class TkrAbstractDatabase;
class TkrAbstractCursor;

class IkrDatabaseCursorSource : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{7E3B1C52-94D0-4F6A-A2B1-6C0E5D8F9A31}");
    // 0 and a cursor of aTableName on aDatabase, or a non-zero code (the next source is asked).
    virtual uint32_t CursorOpen(TkrAbstractDatabase* aDatabase, TkrAbstractCursor*& aCursor,
                                std::u16string_view aTableName, std::u16string_view aPassword,
                                TkrOpenMode aOpenMode, TkrShareMode aShareMode, uint32_t aTimeout) = 0;

  protected:
    ~IkrDatabaseCursorSource() = default;
};

class IkrDatabaseCursorSourceControl : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{2B9D6E07-1F4C-4C83-B5E2-8A7D03C6F154}");
    // Takes the source off its database and drops it; later calls do nothing.
    virtual void Unregister() = 0;

  protected:
    ~IkrDatabaseCursorSourceControl() = default;
};

}  // namespace kr
