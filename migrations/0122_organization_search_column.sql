-- The organization search on one stored column: search_folded holds the four
-- searched columns (name, category, description, notes) folded as
-- qv_search_fold gives them, joined by the character U+0001, and one trigram
-- index serves it. A search then folds no text of the rows it tests (the
-- four expression indexes made PostgreSQL fold each candidate's four columns
-- again). The separator keeps a match from spanning two columns: a search
-- whose text holds it goes back to the four columns.
--
-- PostgreSQL computes the column itself; the program never writes it. The
-- expression indexes on the four columns stay: the name one serves the name
-- search, the others the search that holds the separator.

-- qv_search_fold as the Unicode-names migration defines it (a new database
-- runs this script before that one).
DO $$
DECLARE
    ext_schema text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('quorvella.unaccent'));
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'unaccent') THEN
        CREATE EXTENSION unaccent WITH SCHEMA public;
    END IF;
    SELECT n.nspname INTO ext_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'unaccent';
    EXECUTE format('CREATE OR REPLACE FUNCTION qv_search_fold(text) RETURNS text '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT '
                   'AS $f$ SELECT lower(%I.unaccent(%L::regdictionary, $1)) $f$',
                   ext_schema, ext_schema || '.unaccent');
END $$;

ALTER TABLE organizations ADD COLUMN IF NOT EXISTS search_folded text
    GENERATED ALWAYS AS (qv_search_fold(coalesce(name, '') || E'\x01' || coalesce(category, '') || E'\x01' ||
                                        coalesce(description, '') || E'\x01' || coalesce(notes, ''))) STORED;

DO $$
DECLARE
    trgm_schema text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('quorvella.pg_trgm'));
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm') THEN
        CREATE EXTENSION pg_trgm WITH SCHEMA public;
    END IF;
    SELECT n.nspname INTO trgm_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'pg_trgm';
    EXECUTE format('CREATE INDEX IF NOT EXISTS ix_organizations_search_folded_trgm ON organizations '
                   'USING gin (search_folded %I.gin_trgm_ops)', trgm_schema);
END $$;

-- The new column's statistics, which the planner weighs a search's matches by
-- (the rewrite of the table has none until autovacuum analyzes it).
ANALYZE organizations;
