#pragma once
// Enters the storable expression node classes (literals, factors, value expressions, collation switches)
// in the node-class registry, once per process. Called before any statement is compiled or a stored
// tree is read; further calls do nothing.
namespace kr {
void krRegisterSqlExpressionNodeClasses();
}
