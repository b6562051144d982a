# Writes tests/sqllogictest/scripts/shapes.test: correlated sub-queries over small tables, joins of up to
# 64 small tables, compound selects; expected results from SQLite.
import hashlib, sqlite3, sys, random
rnd = random.Random(20261219)
db = sqlite3.connect(":memory:")
out = []
def stmt(sql):
    db.execute(sql)
    out.append("statement ok\n" + sql + "\n")
def render(v, t):
    if v is None: return "NULL"
    if t == "I": return str(int(v))
    return str(v) if str(v) != "" else "(empty)"
def query(types, sort, sql, comment=None):
    rows = db.execute(sql).fetchall()
    vals = [[render(v, types[i]) for i, v in enumerate(r)] for r in rows]
    if sort == "rowsort":
        vals.sort(key=lambda r: [x.encode() for x in r])
    flat = [x for r in vals for x in r]
    text = ("# " + comment + "\n" if comment else "") + "query %s %s\n%s\n----\n" % (types, sort, sql)
    if len(flat) > 8:
        h = hashlib.md5("".join(x + "\n" for x in flat).encode()).hexdigest()
        text += "%d values hashing to %s\n" % (len(flat), h)
    else:
        text += "".join(x + "\n" for x in flat)
    out.append(text)

out.append("# Shapes of queries the peer comparison times: correlated sub-queries over small tables, joins of\n"
           "# up to 64 small tables and compound selects. The expected results are SQLite's.\n\nhash-threshold 8\n")
# small tables s1..s4 for correlated subqueries
for n in range(1, 5):
    stmt("CREATE TABLE s%d (k INTEGER, v INTEGER, g INTEGER)" % n)
    rows = ", ".join("(%d, %d, %d)" % (k, rnd.randint(0, 50), k % 3) for k in range(1, 21))
    stmt("INSERT INTO s%d VALUES %s" % (n, rows))
# correlated sub-queries
for i in range(12):
    a, b = rnd.sample(range(1, 5), 2)
    form = i % 4
    if form == 0:
        sql = "SELECT x.k, x.v FROM s%d x WHERE x.v > (SELECT MIN(y.v) FROM s%d y WHERE y.g = x.g AND y.k <> x.k)" % (a, b)
    elif form == 1:
        sql = "SELECT x.k FROM s%d x WHERE EXISTS (SELECT y.k FROM s%d y WHERE y.v = x.v AND y.k > x.k)" % (a, b)
    elif form == 2:
        sql = "SELECT x.k, (SELECT MAX(y.v) FROM s%d y WHERE y.g = x.g AND y.v < x.v) FROM s%d x WHERE x.k < 15" % (b, a)
    else:
        sql = "SELECT x.k FROM s%d x WHERE x.v IN (SELECT y.v FROM s%d y WHERE y.g <> x.g) AND x.v NOT IN (SELECT z.v FROM s%d z WHERE z.k = x.k)" % (a, b, b)
    types = "II" if form in (0, 2) else "I"
    query(types, "rowsort", sql)
# 64 small tables j1..j64: k 1..4, w
for n in range(1, 65):
    stmt("CREATE TABLE j%d (k INTEGER, w INTEGER)" % n)
    stmt("INSERT INTO j%d VALUES (1, %d), (2, %d), (3, %d), (4, %d)" % ((n,) + tuple(rnd.randint(0, 9) for _ in range(4))))
for width in (2, 4, 8, 16, 32, 64):
    tables = ", ".join("j%d" % n for n in range(1, width + 1))
    cond = " AND ".join("j%d.k = j%d.k" % (n, n + 1) for n in range(1, width))
    sql = "SELECT j1.k, j%d.w FROM %s WHERE %s" % (width, tables, cond)
    query("II", "rowsort", sql, "%d tables joined in a chain" % width)
    joins = "j1" + "".join(" JOIN j%d ON j%d.k = j%d.k" % (n, n, n - 1) for n in range(2, width + 1))
    sql = "SELECT j1.k, j1.w + j%d.w FROM %s WHERE j1.k > 1" % (width, joins)
    query("II", "rowsort", sql)
    cond = " AND ".join("j1.k = j%d.k" % n for n in range(2, width + 1))
    sql = "SELECT j%d.k, j1.w, j%d.w FROM %s WHERE %s AND j%d.w < 8" % (width, width, tables, cond, width // 2)
    query("III", "rowsort", sql, "%d tables joined in a star" % width)
# compound selects
for i in range(10):
    a, b, c = rnd.sample(range(1, 5), 3)
    op1 = ["UNION", "UNION ALL", "EXCEPT", "INTERSECT"][i % 4]
    op2 = ["UNION ALL", "UNION"][i % 2]
    if op1 == "INTERSECT":
        sql = "SELECT v FROM s%d WHERE g = 0 INTERSECT SELECT v FROM s%d WHERE g <> 1" % (a, b)
    else:
        sql = "SELECT v FROM s%d WHERE k < 10 %s SELECT v FROM s%d WHERE g = 1 %s SELECT v FROM s%d WHERE v > 40" % (a, op1, b, op2, c)
    query("I", "rowsort", sql)
open(sys.argv[1], "w").write("\n".join(out))
