// The families of builder rules, one line each: KR_SQL_RULE_FAMILY(Family) stands for
// void krRegister<Family>Rules(TkrSqlBuilderRules&), defined in builder/build_<family>.cpp. Included by
// sql_builder.cpp only, with KR_SQL_RULE_FAMILY defined there.
KR_SQL_RULE_FAMILY(Block)
KR_SQL_RULE_FAMILY(Passwords)
KR_SQL_RULE_FAMILY(Expressions)
KR_SQL_RULE_FAMILY(Names)
KR_SQL_RULE_FAMILY(Transaction)
KR_SQL_RULE_FAMILY(Conditions)
KR_SQL_RULE_FAMILY(DataDefinition)
KR_SQL_RULE_FAMILY(Queries)
KR_SQL_RULE_FAMILY(SchemaChanges)
KR_SQL_RULE_FAMILY(Dml)
KR_SQL_RULE_FAMILY(ErrorHandling)
KR_SQL_RULE_FAMILY(Procedural)
KR_SQL_RULE_FAMILY(Procedures)
