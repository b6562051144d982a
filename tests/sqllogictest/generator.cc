#include "tests/sqllogictest/generator.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tests/sqllogictest/backend.h"
#include "tests/sqllogictest/render.h"
#include "tests/sqllogictest/sqlite_backend.h"

namespace kr::slt {
namespace {

// splitmix64: the same numbers on every platform and library, unlike the std distributions.
class Rng {
public:
    explicit Rng(uint64_t seed) : fState(seed) {}
    uint64_t Next() {
        uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
    bool Chance(int percent) { return Below(100) < percent; }
    template <class T, size_t N>
    const T& Pick(const T (&items)[N]) { return items[Below(static_cast<int>(N))]; }

private:
    uint64_t fState;
};

struct TableShape {
    const char* Name;
    int Rows;
};
constexpr TableShape kTables[] = {{"t1", 30}, {"t2", 20}, {"t3", 12}};
constexpr const char* kIntColumns[] = {"a", "b", "c", "d", "e"};
constexpr const char* kTextColumn = "f";
constexpr const char* kWords[] = {"alder", "birch", "cedar", "elm",   "fir",   "hazel",
                                  "larch", "maple", "oak",   "pine",  "rowan", "yew"};
constexpr const char* kLikePatterns[] = {"a%", "%r%", "%e", "_a%", "%ch", "o__", "%", "m%e", "%i%"};
constexpr const char* kComparisons[] = {"=", "<", ">", "<=", ">=", "<>"};
constexpr int kMaxValue = 49;            // stored integers are 0 to kMaxValue
constexpr int64_t kTopBound = 100000000;  // bound of any integer a query computes, far below 2^31
constexpr int kHashThreshold = 8;

const char* Flipped(const std::string& op) {
    if (op == "<") return ">";
    if (op == ">") return "<";
    if (op == "<=") return ">=";
    if (op == ">=") return "<=";
    return op == "=" ? "=" : "<>";
}

struct TableRef {
    std::string Alias;
    int Table;
};

// The tables a part of a query sees; Rows bounds the rows an aggregate over them meets.
struct Scope {
    std::vector<TableRef> Refs;
    int64_t Rows = 1;
};

struct Expr {
    std::string Sql;
    int64_t Bound;  // the largest magnitude the value can take
    bool Primary;   // can stand as an operand without parentheses
};

// A condition in two equivalent forms.
struct Cond {
    std::string Sql;
    std::string Alt;
};

enum class Type { Int, Text, Real };

struct Item {
    std::string Sql;
    Type ItemType;
};

struct Query {
    std::string Sql;
    std::string Alt;  // an equivalent form, or empty
    std::string Types;
    SortMode Sort = SortMode::RowSort;
};

char Letter(Type t) { return t == Type::Int ? 'I' : t == Type::Text ? 'T' : 'R'; }

std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

class QueryGenerator {
public:
    explicit QueryGenerator(uint64_t seed) : fRng(seed) {}

    std::vector<std::string> SetupStatements() {
        std::vector<std::string> out;
        for (const TableShape& t : kTables) {
            out.push_back(std::string("CREATE TABLE ") + t.Name +
                          " (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER, f VARCHAR(16))");
        }
        for (const TableShape& t : kTables) {
            for (int first = 0; first < t.Rows; first += 10) {
                std::vector<std::string> rows;
                for (int r = first; r < std::min(first + 10, t.Rows); ++r) {
                    std::vector<std::string> v;
                    for (int c = 0; c < 5; ++c)
                        v.push_back(fRng.Chance(12) ? "NULL" : std::to_string(fRng.Between(0, kMaxValue)));
                    v.push_back(fRng.Chance(12) ? "NULL" : std::string("'") + fRng.Pick(kWords) + "'");
                    rows.push_back("(" + Join(v, ", ") + ")");
                }
                out.push_back(std::string("INSERT INTO ") + t.Name + " VALUES " + Join(rows, ", "));
            }
        }
        out.push_back("CREATE INDEX t1_ab ON t1 (a, b)");
        out.push_back("CREATE INDEX t2_c ON t2 (c)");
        out.push_back("CREATE UNIQUE INDEX t3_key ON t3 (a, b, c, d, e, f)");
        return out;
    }

    Query Next() {
        fAliases = 0;
        int kind = fRng.Below(100);
        if (kind < 40) return Plain();
        if (kind < 55) return Aggregates();
        if (kind < 78) return Grouped();
        return Compound();
    }

private:
    // --- table references ---

    TableRef NewRef(const char* prefix) {
        return {prefix + std::to_string(++fAliases), fRng.Below(3)};
    }

    // Calls of fRng are one to a statement, or in sequenced places (?:, initializer lists): the operands
    // of + are evaluated in no fixed order, and the seed must give the same text with any compiler.

    std::string IntColumnOf(const TableRef& r) {
        const char* c = fRng.Pick(kIntColumns);
        return r.Alias + "." + c;
    }

    // "=" in eqPercent of the cases, else any comparison.
    const char* Operator(int eqPercent) { return fRng.Chance(eqPercent) ? "=" : fRng.Pick(kComparisons); }

    std::string RefSql(const TableRef& r) const { return std::string(kTables[r.Table].Name) + " AS " + r.Alias; }

    std::string Column(const Scope& s, const char** name = nullptr) {
        const TableRef& r = s.Refs[fRng.Below(static_cast<int>(s.Refs.size()))];
        const char* c = fRng.Pick(kIntColumns);
        if (name) *name = c;
        return r.Alias + "." + c;
    }

    std::string TextColumn(const Scope& s) {
        return s.Refs[fRng.Below(static_cast<int>(s.Refs.size()))].Alias + "." + kTextColumn;
    }

    // FROM: one table, a comma list or a chain of joins. The scope receives the tables.
    std::string From(Scope& s, int maxTables) {
        int n = std::min(maxTables, fRng.Chance(50) ? 1 : fRng.Chance(75) ? 2 : 3);
        for (int i = 0; i < n; ++i) {
            s.Refs.push_back(NewRef("x"));
            s.Rows *= kTables[s.Refs.back().Table].Rows;
        }
        std::string sql = RefSql(s.Refs[0]);
        bool chain = fRng.Chance(60);
        for (int i = 1; i < n; ++i) {
            if (!chain) {
                sql += ", " + RefSql(s.Refs[i]);
                continue;
            }
            int how = fRng.Below(10);
            if (how == 0) {
                sql += " CROSS JOIN " + RefSql(s.Refs[i]);
                continue;
            }
            sql += (how < 5 ? " JOIN " : how < 7 ? " INNER JOIN " : " LEFT JOIN ") + RefSql(s.Refs[i]);
            const TableRef& left = s.Refs[fRng.Below(i)];
            std::string joined = IntColumnOf(s.Refs[i]);
            const char* op = Operator(80);
            std::string on = joined + " " + op + " " + IntColumnOf(left);
            if (fRng.Chance(25)) {
                std::string column = IntColumnOf(s.Refs[i]);
                op = Operator(0);
                on += " AND " + column + " " + op + " " + Literal().Sql;
            }
            sql += " ON " + on;
        }
        return sql;
    }

    // --- values ---

    Expr Literal() {
        int v = fRng.Between(0, kMaxValue);
        return {std::to_string(v), v, true};
    }

    Expr IntLeaf(const Scope& s) {
        if (fRng.Chance(70)) return {Column(s), kMaxValue, true};
        return Literal();
    }

    Expr IntExpr(const Scope& s, int depth, int64_t maxBound, bool subqueries = true) {
        int pick = depth >= 3 ? 0 : fRng.Below(100);
        if (pick < 35) return IntLeaf(s);
        if (pick < 62) {
            Expr l = IntExpr(s, depth + 1, maxBound, subqueries);
            Expr r = IntExpr(s, depth + 1, maxBound, subqueries);
            const char* op = fRng.Chance(30) ? "*" : fRng.Chance(50) ? "+" : "-";
            if (op[0] == '*' && l.Bound * r.Bound > maxBound) op = "+";
            if (l.Bound + r.Bound > maxBound) return l;
            int64_t bound = op[0] == '*' ? l.Bound * r.Bound : l.Bound + r.Bound;
            return {"(" + l.Sql + " " + op + " " + r.Sql + ")", bound, true};
        }
        if (pick < 70) {
            Expr e = IntExpr(s, depth + 1, maxBound, subqueries);
            return {"-" + (e.Primary ? e.Sql : "(" + e.Sql + ")"), e.Bound, false};
        }
        if (pick < 80) {
            std::string sql = "CASE";
            int64_t bound = 0;
            int whens = fRng.Between(1, 2);
            for (int i = 0; i < whens; ++i) {
                Expr e = IntExpr(s, depth + 1, maxBound, subqueries);
                sql += " WHEN " + Condition(s, 2, false).Sql + " THEN " + e.Sql;
                bound = std::max(bound, e.Bound);
            }
            if (fRng.Chance(70)) {
                Expr e = IntExpr(s, depth + 1, maxBound, subqueries);
                sql += " ELSE " + e.Sql;
                bound = std::max(bound, e.Bound);
            }
            return {sql + " END", bound, true};
        }
        if (pick < 86) {
            Expr operand = IntExpr(s, depth + 1, maxBound, subqueries);
            std::string sql = "CASE " + operand.Sql;
            int64_t bound = 0;
            int whens = fRng.Between(1, 3);
            for (int i = 0; i < whens; ++i) {
                Expr e = IntExpr(s, depth + 1, maxBound, subqueries);
                sql += " WHEN " + Literal().Sql + " THEN " + e.Sql;
                bound = std::max(bound, e.Bound);
            }
            Expr e = IntExpr(s, depth + 1, maxBound, subqueries);
            return {sql + " ELSE " + e.Sql + " END", std::max(bound, e.Bound), true};
        }
        if (pick < 93) {
            Expr a = IntExpr(s, depth + 1, maxBound, subqueries);
            Expr b = IntExpr(s, depth + 1, maxBound, subqueries);
            std::string sql = "COALESCE(" + a.Sql + ", " + b.Sql;
            int64_t bound = std::max(a.Bound, b.Bound);
            if (fRng.Chance(50)) {
                Expr c = Literal();
                sql += ", " + c.Sql;
                bound = std::max(bound, c.Bound);
            }
            return {sql + ")", bound, true};
        }
        if (pick < 96 || !subqueries || fInSubquery) {
            Expr a = IntExpr(s, depth + 1, maxBound, subqueries);
            Expr b = IntExpr(s, depth + 1, maxBound, subqueries);
            return {"NULLIF(" + a.Sql + ", " + b.Sql + ")", a.Bound, true};
        }
        return ScalarSubquery(s, Type::Int);
    }

    Expr TextExpr(const Scope& s, int depth) {
        int pick = depth >= 2 ? 0 : fRng.Below(100);
        if (pick < 60) return {TextColumn(s), 0, true};
        if (pick < 70) return {std::string("'") + fRng.Pick(kWords) + "'", 0, true};
        if (pick < 82) {
            // The dialect's text literals are fixed-length text, and a COALESCE of fixed-length texts is
            // as long as the longest (COALESCE('yew', 'alder') is 'yew  '): the first argument is never a
            // bare literal, a column of the first FROM item taking its place (no draw, so that the rest
            // of the script stays as it was).
            Expr a = TextExpr(s, depth + 1);
            if (a.Sql.front() == '\'') a.Sql = s.Refs.front().Alias + "." + kTextColumn;
            return {"COALESCE(" + a.Sql + ", '" + fRng.Pick(kWords) + "')", 0, true};
        }
        if (pick < 92 || fInSubquery) {
            Expr a = TextExpr(s, depth + 1);
            Expr b = TextExpr(s, depth + 1);
            return {"CASE WHEN " + Condition(s, 2, false).Sql + " THEN " + a.Sql + " ELSE " + b.Sql + " END", 0, true};
        }
        return ScalarSubquery(s, Type::Text);
    }

    // A correlated or plain sub-query over one table: its scope and its WHERE clause (with " WHERE ").
    std::string SubqueryWhere(const Scope& outer, Scope& inner) {
        std::vector<std::string> terms;
        if (fRng.Chance(75)) {
            std::string column = IntColumnOf(inner.Refs[0]);
            const char* op = Operator(60);
            terms.push_back(column + " " + op + " " + Column(outer));
        }
        if (terms.empty() || fRng.Chance(35)) terms.push_back(Condition(inner, 2, false).Sql);
        return " WHERE " + Join(terms, " AND ");
    }

    Scope SubScope() {
        Scope inner;
        inner.Refs.push_back(NewRef("s"));
        inner.Rows = kTables[inner.Refs[0].Table].Rows;
        return inner;
    }

    // A scalar sub-query is an aggregate without GROUP BY, so that it always gives one row.
    Expr ScalarSubquery(const Scope& outer, Type type) {
        fInSubquery = true;
        Scope inner = SubScope();
        std::string where = SubqueryWhere(outer, inner);
        std::string agg;
        int64_t bound = kMaxValue;
        if (type == Type::Text) {
            agg = std::string(fRng.Chance(50) ? "MAX(" : "MIN(") + inner.Refs[0].Alias + "." + kTextColumn + ")";
        } else {
            int pick = fRng.Below(4);
            std::string col = IntColumnOf(inner.Refs[0]);
            if (pick == 0) agg = "MAX(" + col + ")";
            else if (pick == 1) agg = "MIN(" + col + ")";
            else if (pick == 2) agg = "COUNT(*)", bound = inner.Rows;
            else agg = "SUM(" + col + ")", bound = inner.Rows * kMaxValue;
        }
        fInSubquery = false;
        return {"(SELECT " + agg + " FROM " + RefSql(inner.Refs[0]) + where + ")", bound, true};
    }

    // --- conditions ---

    Cond Comparison(const Scope& s) {
        Expr l = IntExpr(s, 1, kTopBound);
        Expr r = fRng.Chance(50) ? Literal() : IntExpr(s, 1, kTopBound);
        std::string op = fRng.Pick(kComparisons);
        return {l.Sql + " " + op + " " + r.Sql, r.Sql + " " + Flipped(op) + " " + l.Sql};
    }

    Cond Condition(const Scope& s, int depth, bool subqueries = true) {
        subqueries = subqueries && !fInSubquery;
        int pick = depth >= 2 ? fRng.Below(68) : fRng.Below(100);
        if (pick < 26) return Comparison(s);
        if (pick < 33) {
            std::string l = TextColumn(s);
            std::string r = fRng.Chance(60) ? "'" + std::string(fRng.Pick(kWords)) + "'" : TextColumn(s);
            std::string op = fRng.Pick(kComparisons);
            return {l + " " + op + " " + r, r + " " + Flipped(op) + " " + l};
        }
        if (pick < 43) {
            Expr x = IntExpr(s, 2, kTopBound);
            int lo = fRng.Between(0, kMaxValue), hi = fRng.Between(lo, kMaxValue + 10);
            std::string los = std::to_string(lo), his = std::to_string(hi);
            if (fRng.Chance(70))
                return {x.Sql + " BETWEEN " + los + " AND " + his, "(" + x.Sql + " >= " + los + " AND " + x.Sql + " <= " + his + ")"};
            return {x.Sql + " NOT BETWEEN " + los + " AND " + his, "(" + x.Sql + " < " + los + " OR " + x.Sql + " > " + his + ")"};
        }
        if (pick < 52) {
            Expr x = IntExpr(s, 2, kTopBound);
            bool negated = fRng.Chance(30);
            std::vector<std::string> values, tests;
            int n = fRng.Between(1, 4);
            for (int i = 0; i < n; ++i) {
                values.push_back(Literal().Sql);
                tests.push_back(x.Sql + (negated ? " <> " : " = ") + values.back());
            }
            return {x.Sql + (negated ? " NOT IN (" : " IN (") + Join(values, ", ") + ")",
                    "(" + Join(tests, negated ? " AND " : " OR ") + ")"};
        }
        if (pick < 60) {
            std::string col = fRng.Chance(75) ? Column(s) : TextColumn(s);
            std::string sql = col + (fRng.Chance(50) ? " IS NULL" : " IS NOT NULL");
            return {sql, sql};
        }
        if (pick < 68) {
            std::string column = TextColumn(s);
            const char* like = fRng.Chance(20) ? " NOT LIKE '" : " LIKE '";
            std::string sql = column + like + fRng.Pick(kLikePatterns) + "'";
            return {sql, sql};
        }
        if (pick < 76 && subqueries) {
            fInSubquery = true;
            Scope inner = SubScope();
            std::string exists = fRng.Chance(25) ? "NOT EXISTS" : "EXISTS";
            std::string sql = exists + " (SELECT * FROM " + RefSql(inner.Refs[0]) + SubqueryWhere(s, inner) + ")";
            fInSubquery = false;
            return {sql, sql};
        }
        if (pick < 82 && subqueries) {
            Expr x = IntExpr(s, 2, kTopBound, false);
            fInSubquery = true;
            Scope inner = SubScope();
            const char* in = fRng.Chance(25) ? " NOT IN" : " IN";
            std::string column = Column(inner);
            std::string where = fRng.Chance(70) ? SubqueryWhere(s, inner) : "";
            std::string sql = x.Sql + in + " (SELECT " + column + " FROM " + RefSql(inner.Refs[0]) + where + ")";
            fInSubquery = false;
            return {sql, sql};
        }
        if (pick < 88) {
            Cond c = Condition(s, depth + 1, subqueries);
            return {"NOT (" + c.Sql + ")", "NOT (" + c.Alt + ")"};
        }
        Cond a = Condition(s, depth + 1, subqueries);
        Cond b = Condition(s, depth + 1, subqueries);
        const char* op = fRng.Chance(60) ? " AND " : " OR ";
        return {"(" + a.Sql + op + b.Sql + ")", "(" + b.Alt + op + a.Alt + ")"};
    }

    // --- queries ---

    // ORDER BY over the select items by number: all of them ascending leaves the order to check as it
    // comes (NULLs sort first ascending in both engines); otherwise the rows are sorted.
    std::string OrderBy(size_t items, Query& q) {
        if (!fRng.Chance(35)) return "";
        std::vector<std::string> parts;
        std::vector<size_t> order;
        for (size_t i = 1; i <= items; ++i) order.push_back(i);
        for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[fRng.Below(static_cast<int>(i))]);
        bool complete = fRng.Chance(70);
        size_t n = complete ? items : 1 + fRng.Below(static_cast<int>(items));
        bool descending = false;
        for (size_t i = 0; i < n; ++i) {
            bool desc = fRng.Chance(25);
            descending = descending || desc;
            parts.push_back(std::to_string(order[i]) + (desc ? " DESC" : fRng.Chance(20) ? " ASC" : ""));
        }
        if (n == items && !descending) q.Sort = SortMode::NoSort;
        return " ORDER BY " + Join(parts, ", ");
    }

    void ChooseSort(Query& q) {
        if (q.Sort != SortMode::NoSort && fRng.Chance(15)) q.Sort = SortMode::ValueSort;
    }

    std::vector<Item> Items(const Scope& s, int n) {
        std::vector<Item> items;
        for (int i = 0; i < n; ++i) {
            if (fRng.Chance(78)) items.push_back({IntExpr(s, 0, kTopBound).Sql, Type::Int});
            else items.push_back({TextExpr(s, 0).Sql, Type::Text});
        }
        return items;
    }

    static void Describe(const std::vector<Item>& items, std::string& select, std::string& types) {
        std::vector<std::string> parts;
        for (const Item& i : items) {
            parts.push_back(i.Sql);
            types += Letter(i.ItemType);
        }
        select += Join(parts, ", ");
    }

    Query Plain() {
        Query q;
        Scope s;
        std::string from = From(s, 3);
        std::vector<Item> items = Items(s, fRng.Between(1, 4));
        std::string select = fRng.Chance(15) ? "SELECT DISTINCT " : "SELECT ";
        Describe(items, select, q.Types);
        std::string head = select + " FROM " + from;
        std::string order = OrderBy(items.size(), q);
        if (fRng.Chance(85)) {
            Cond c = Condition(s, 0);
            q.Sql = head + " WHERE " + c.Sql + order;
            if (c.Alt != c.Sql) q.Alt = head + " WHERE " + c.Alt + order;
        } else {
            q.Sql = head + order;
        }
        ChooseSort(q);
        return q;
    }

    Item Aggregate(const Scope& s) {
        int64_t bound = std::max<int64_t>(1, kTopBound / s.Rows);
        int pick = fRng.Below(100);
        if (pick < 15) return {"COUNT(*)", Type::Int};
        if (pick < 25) {
            const char* distinct = fRng.Chance(40) ? "DISTINCT " : "";
            return {std::string("COUNT(") + distinct + Column(s) + ")", Type::Int};
        }
        if (pick < 35) {
            std::string fn = fRng.Chance(50) ? "MIN(" : "MAX(";
            return {fn + TextColumn(s) + ")", Type::Text};
        }
        if (pick < 47) {
            return {"AVG(CAST(" + IntExpr(s, 1, bound, false).Sql + " AS DOUBLE PRECISION))", Type::Real};
        }
        const char* fn = pick < 62 ? "MIN(" : pick < 77 ? "MAX(" : "SUM(";
        std::string distinct = fn[0] == 'S' && fRng.Chance(20) ? "DISTINCT " : "";
        return {fn + distinct + IntExpr(s, 1, bound, false).Sql + ")", Type::Int};
    }

    Query Aggregates() {
        Query q;
        Scope s;
        std::string from = From(s, 2);
        std::vector<Item> items;
        int n = fRng.Between(1, 3);
        for (int i = 0; i < n; ++i) items.push_back(Aggregate(s));
        std::string select = "SELECT ";
        Describe(items, select, q.Types);
        std::string head = select + " FROM " + from;
        if (fRng.Chance(80)) {
            Cond c = Condition(s, 0);
            q.Sql = head + " WHERE " + c.Sql;
            if (c.Alt != c.Sql) q.Alt = head + " WHERE " + c.Alt;
        } else {
            q.Sql = head;
        }
        q.Sort = SortMode::NoSort;  // one row
        return q;
    }

    Query Grouped() {
        Query q;
        Scope s;
        std::string from = From(s, 2);
        std::vector<Item> items;
        std::vector<std::string> groups;
        int n = fRng.Between(1, 2);
        for (int i = 0; i < n; ++i) {
            std::string g = fRng.Chance(80) ? Column(s) : TextColumn(s);
            if (std::find(groups.begin(), groups.end(), g) != groups.end()) continue;
            groups.push_back(g);
            items.push_back({g, g.back() == 'f' ? Type::Text : Type::Int});
        }
        int aggs = fRng.Between(1, 2);
        for (int i = 0; i < aggs; ++i) items.push_back(Aggregate(s));
        for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[fRng.Below(static_cast<int>(i))]);
        std::string select = "SELECT ";
        Describe(items, select, q.Types);
        std::string where, whereAlt;
        if (fRng.Chance(60)) {
            Cond c = Condition(s, 1);
            where = " WHERE " + c.Sql;
            whereAlt = " WHERE " + c.Alt;
        }
        std::string group = " GROUP BY " + Join(groups, ", ");
        std::string having, havingAlt;
        if (fRng.Chance(40)) {
            Item a = Aggregate(s);
            while (a.ItemType == Type::Text) a = Aggregate(s);
            std::string op = fRng.Pick(kComparisons);
            std::string v = a.ItemType == Type::Real ? std::to_string(fRng.Between(0, kMaxValue)) + ".5"
                                                     : std::to_string(fRng.Between(0, kMaxValue));
            having = " HAVING " + a.Sql + " " + op + " " + v;
            havingAlt = " HAVING " + v + " " + Flipped(op) + " " + a.Sql;
        }
        std::string order = OrderBy(items.size(), q);
        std::string head = select + " FROM " + from;
        q.Sql = head + where + group + having + order;
        std::string alt = head + whereAlt + group + havingAlt + order;
        if (alt != q.Sql) q.Alt = alt;
        ChooseSort(q);
        return q;
    }

    // Operands of one shape: the same column types in the same order. INTERSECT stands alone, since it
    // binds tighter than UNION and EXCEPT in the korvid dialect and not in SQLite.
    Query Compound() {
        Query q;
        std::vector<Type> shape;
        int columns = fRng.Between(1, 3);
        for (int i = 0; i < columns; ++i) shape.push_back(fRng.Chance(75) ? Type::Int : Type::Text);
        for (Type t : shape) q.Types += Letter(t);
        int operands = fRng.Chance(70) ? 2 : 3;
        bool intersect = fRng.Chance(20);
        for (int k = 0; k < operands; ++k) {
            Scope s;
            std::string from = From(s, 2);
            std::vector<std::string> parts;
            for (Type t : shape) parts.push_back(t == Type::Int ? IntExpr(s, 1, kTopBound).Sql : TextExpr(s, 1).Sql);
            std::string select = "SELECT " + Join(parts, ", ") + " FROM " + from;
            if (fRng.Chance(75)) select += " WHERE " + Condition(s, 1).Sql;
            if (k > 0) {
                int op = fRng.Below(4);
                q.Sql += intersect ? " INTERSECT " : op == 0 ? " UNION " : op == 1 ? " UNION ALL " : op == 2 ? " EXCEPT " : " UNION ";
            }
            q.Sql += select;
        }
        q.Sort = fRng.Chance(85) ? SortMode::RowSort : SortMode::ValueSort;
        return q;
    }

    Rng fRng;
    int fAliases = 0;
    bool fInSubquery = false;
};

const char* SortName(SortMode m) {
    return m == SortMode::NoSort ? "nosort" : m == SortMode::RowSort ? "rowsort" : "valuesort";
}

// Runs a query on SQLite and writes its record with the results.
std::string QueryRecord(Backend& sqlite, const std::string& sql, const Query& q, const std::string& label) {
    Outcome o = sqlite.Query(sql, Clock::now() + std::chrono::seconds(60));
    if (!o.Ok) throw std::runtime_error("SQLite refused a generated query: " + o.ErrorText + "\n" + sql);
    if (o.ColumnCount != q.Types.size()) throw std::runtime_error("generated query has the wrong column count\n" + sql);
    std::vector<std::string> values = RenderResult(o.Rows, q.Types, q.Sort);
    std::string out = "query " + q.Types + " " + SortName(q.Sort) + (label.empty() ? "" : " " + label) + "\n" + sql +
                      "\n----\n";
    if (values.size() > static_cast<size_t>(kHashThreshold)) {
        out += HashLine(values) + "\n";
    } else {
        for (const std::string& v : values) out += v + "\n";
    }
    return out + "\n";
}

}  // namespace

std::string GenerateScript(const GeneratorOptions& options) {
    QueryGenerator gen(options.Seed);
    std::unique_ptr<Backend> sqlite = MakeSqliteBackend();
    sqlite->OpenFresh();
    std::string out = "# Written by slt_generate --seed " + std::to_string(options.Seed) + " --records " +
                      std::to_string(options.Records) +
                      "; the expected results are SQLite's. Do not edit: the tests write it again and compare.\n\n"
                      "hash-threshold " + std::to_string(kHashThreshold) + "\n\n";
    int records = 0;
    for (const std::string& sql : gen.SetupStatements()) {
        Outcome o = sqlite->Execute(sql, Clock::now() + std::chrono::seconds(60));
        if (!o.Ok) throw std::runtime_error("SQLite refused a generated statement: " + o.ErrorText + "\n" + sql);
        out += "statement ok\n" + sql + "\n\n";
        ++records;
    }
    int labels = 0;
    Rng pairing(options.Seed ^ 0x5A5A5A5A5A5A5A5Aull);
    while (records < options.Records) {
        Query q = gen.Next();
        if (!q.Alt.empty() && records + 2 <= options.Records && pairing.Chance(30)) {
            std::string label = "label-" + std::to_string(++labels);
            out += QueryRecord(*sqlite, q.Sql, q, label);
            out += QueryRecord(*sqlite, q.Alt, q, label);
            records += 2;
        } else {
            out += QueryRecord(*sqlite, q.Sql, q, "");
            ++records;
        }
    }
    return out;
}

}  // namespace kr::slt
