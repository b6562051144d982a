#pragma once
// Node classes for the tests of the SQL folders: a statement that keeps the log lines its subtree sends
// up, a storable node with one optional child that records the stream version it was loaded with, and an
// executable statement that records its runs.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_flow_statements.h"
#include "engine/sql/tree/sql_node.h"
#include "engine/storage/deadline.h"
#include "platform/stream.h"

namespace kr::test {

// The text of the EkrInternalSQLException that aAction raises; "(nothing raised)" when it raises none.
inline std::u16string MessageOf(const std::function<void()>& aAction) {
    try {
        aAction();
    } catch (const EkrInternalSQLException& e) {
        return e.GetErrorString();
    }
    return u"(nothing raised)";
}

// A statement node that ends the logging chain (as the compiled block does) and can stop column
// binding (as the CREATE statements do).
class TkrTestStatement : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrTestStatement, TkrSqlNode)

    explicit TkrTestStatement(TkrSqlNode* aParent) : TkrSqlNode(aParent, StatementTag{}) {}

    bool Boundary = false;
    bool LogOn = false;
    int Level = 0;
    std::vector<std::u16string> Lines;

    bool IsContextBoundary() const override { return Boundary; }
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        Boundary = static_cast<const TkrTestStatement&>(aSource).Boundary;
    }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrTestStatement>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"STATEMENT"; }
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
    void LogNormal(std::u16string_view aText) override {
        if (LogOn) Lines.push_back(std::u16string(2 * Level, u' ') + std::u16string(aText));
    }
    bool GetLogging() const override { return LogOn; }
    void Indent() override { ++Level; }
    void Outdent() override { --Level; }
};

// A node with a version of its own, one optional child and the version the reader showed while it loaded
// (before and after its child).
class TkrTestVersionNode : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrTestVersionNode, TkrSqlNode)

    explicit TkrTestVersionNode(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    int32_t WriteVersion = 1;
    int32_t SeenBefore = 0;
    int32_t SeenAfter = 0;
    std::unique_ptr<TkrSqlNode> Child;

    int32_t GetVersion() const override { return WriteVersion; }
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        const auto& source = static_cast<const TkrTestVersionNode&>(aSource);
        WriteVersion = source.WriteVersion;
        Child = source.Child ? source.Child->Clone(this) : nullptr;
    }
    bool Equals(const TkrSqlNode& aNode) const override {
        return aNode.Is<TkrTestVersionNode>() &&
               NodesIdentical(Child.get(), static_cast<const TkrTestVersionNode&>(aNode).Child.get());
    }
    void LoadFromStream(TkrSqlPSMReader& aStream) override {
        SeenBefore = aStream.Version();
        Child = aStream.ReadNodeOpt(this);
        SeenAfter = aStream.Version();
    }
    void SaveToStream(TkrSqlPSMWriter& aStream) const override { aStream.WriteNodeOpt(Child.get()); }
    std::u16string ToString() const override { return u"V" + (Child ? Child->ToString() : u""); }
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override {
        aCallback(*this, aUserData);
        if (Child) Child->Traverse(aCallback, aUserData, aIncludeNested);
    }
};

// An executable statement that counts its runs and unbinds, answers fixed counts (7 records read, 3 rows
// affected) and a chosen result code, and records the thread's time left and no-processing counter
// while it runs.
class TkrCountingStatement : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrCountingStatement, TkrSqlSimpleStatement)

    explicit TkrCountingStatement(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}
    int Runs = 0;
    int Unbinds = 0;
    int Rewrites = 0;    // Simplify answers true this many times
    int Simplifies = 0;  // calls of Simplify
    uint32_t Result = 0;
    std::function<void(TkrSqlContext*)> OnRun;
    bool Ddl = false;
    uint32_t TimeLeft = 0;
    int32_t NoProcessing = -1;
    uint32_t Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t& aRecordsRead,
                     int32_t& aRowsAffected) override {
        ++Runs;
        if (OnRun) OnRun(aContext);
        TimeLeft = krThreadTimeLeft();
        NoProcessing = krSqlNoProcessingCount();
        aRecordsRead = 7;
        aRowsAffected = 3;
        return Result;
    }
    void Unbind() override { ++Unbinds; }
    bool Simplify(TkrSqlContext*) override {
        ++Simplifies;
        return Rewrites > 0 && Rewrites-- > 0;
    }
    bool IsDDLStatement() const override { return Ddl; }
    std::u16string ToString() const override { return u"STMT"; }
};

// aNode written as a node frame and read back under aOwner.
inline std::unique_ptr<TkrSqlNode> StreamedCopy(const TkrSqlNode& aNode, TkrSqlNode* aOwner) {
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    stream.SetPosition(0);
    TkrSqlPSMReader reader(stream);
    return reader.ReadNode(aOwner);
}

// Registers the test classes once per process.
inline void RegisterTestNodeClasses() {
    static const bool registered = [] {
        RegisterSqlNodeClass<TkrTestStatement>();
        RegisterSqlNodeClass<TkrTestVersionNode>();
        return true;
    }();
    (void)registered;
}

}  // namespace kr::test
