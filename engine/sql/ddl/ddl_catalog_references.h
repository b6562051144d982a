#pragma once
// What data definition asks the catalog of stored objects of a database before it drops, renames or
// recasts a table or a column: whether a trigger, a user-defined function, a stored procedure or a view
// refers to it (each answering the name of the first that does), and the triggers of a table, which go
// with it. The catalog answers under its lock, taken for the whole unit of work (TkrSqlCatalogLock). A
// database proxy without catalog (CatalogReferences() is nullptr) has no stored object that refers to
// anything.
//
// The checks themselves (krCheckStoredObjectReferences) and the foreign keys of other tables
// (krAnyTableRefersTo) are answered here too.
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class TkrSqlDatabaseProxy;

// The kinds of stored object, in the order in which they are asked.
enum class TkrSqlStoredObjectKind : uint8_t { Trigger, Function, Procedure, View };

class TkrSqlCatalogReferences {
  public:
    virtual ~TkrSqlCatalogReferences() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // Whether an object of aKind refers to the table (aColumn empty) or to the column of the table; aName
    // becomes the first such object's name. For functions the table form skips the function named by
    // aName's incoming value.
    virtual bool AnyRefersTo(TkrSqlStoredObjectKind aKind, std::u16string_view aTable,
                             std::u16string_view aColumn, std::u16string& aName) = 0;
    // The names of the triggers on aTable, in firing order.
    virtual std::vector<std::u16string> TriggerListByTarget(std::u16string_view aTable) = 0;
    virtual void DeleteTrigger(std::u16string_view aTriggerName) = 0;
};

// The catalog lock of a database for one scope; nothing without catalog.
class TkrSqlCatalogLock {
  public:
    explicit TkrSqlCatalogLock(TkrSqlDatabaseProxy& aDatabase);
    ~TkrSqlCatalogLock();
    TkrSqlCatalogLock(const TkrSqlCatalogLock&) = delete;
    TkrSqlCatalogLock& operator=(const TkrSqlCatalogLock&) = delete;
    TkrSqlCatalogReferences* Catalog() const noexcept { return fCatalog; }

  private:
    TkrSqlCatalogReferences* fCatalog;
};

// Refuses, under the catalog lock, when a stored object refers to the table (aColumn empty) or to its
// column: the first kind that does, in the order trigger, user-defined function, stored procedure, view,
// raises aSubject + " cannot be " + aVerb + ". It is referred to from the <kind> \"<name>\"" (aSubject is
// the quoted table or table.column).
void krCheckStoredObjectReferences(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aTable,
                                   std::u16string_view aColumn, std::u16string_view aSubject,
                                   std::u16string_view aVerb);

// Whether another stored table of the database refers to aTable (a foreign key onto it, or a CHECK
// constraint whose sub-query reads it), or, with aColumn, to that column of aTable (a CHECK constraint
// whose sub-query reads aTable and names the column); aRefTableName becomes the first such table's
// name. The catalog's own tables are not asked, tables that vanish meanwhile are skipped.
bool krAnyTableRefersTo(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aTable,
                        std::u16string& aRefTableName);
bool krAnyTableRefersTo(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aTable,
                        std::u16string_view aColumn, std::u16string& aRefTableName);

}  // namespace kr
