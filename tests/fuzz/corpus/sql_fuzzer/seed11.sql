SELECT "quoted name", "<temp>" FROM t /* a comment */ WHERE CONTAINS(ix, 'a' AND NOT 'b' OR STARTS WITH 'c') // line comment
