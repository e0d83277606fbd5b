-- Names sort in the Unicode collation order and are searched without regard
-- to case or accents ("muller" finds "Müller", "lodz" finds "Łódź").
--
-- qv_unicode: the ICU root collation, which the name sorts and their indexes
-- use. qv_search_fold(text): lower case without accents (unaccent, an
-- immutable wrapper so that indexes can hold it); the trigram indexes of the
-- searched person and organization columns hold the folded text.
CREATE COLLATION IF NOT EXISTS qv_unicode (provider = icu, locale = 'und');

DO $$
DECLARE
    ext_schema text;
    trgm_schema text;
    col text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('quorvella.unaccent'));
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'unaccent') THEN
        CREATE EXTENSION unaccent WITH SCHEMA public;
    END IF;
    SELECT n.nspname INTO ext_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'unaccent';
    SELECT n.nspname INTO trgm_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'pg_trgm';
    EXECUTE format('CREATE OR REPLACE FUNCTION qv_search_fold(text) RETURNS text '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT '
                   'AS $f$ SELECT lower(%I.unaccent(%L::regdictionary, $1)) $f$',
                   ext_schema, ext_schema || '.unaccent');
    FOREACH col IN ARRAY ARRAY['full_name', 'first_name', 'last_name', 'nickname', 'title', 'email', 'notes'] LOOP
        EXECUTE format('DROP INDEX IF EXISTS %I', 'ix_persons_' || col || '_trgm');
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON persons USING gin (qv_search_fold(%I) %I.gin_trgm_ops)',
                       'ix_persons_' || col || '_folded_trgm', col, trgm_schema);
    END LOOP;
    FOREACH col IN ARRAY ARRAY['name', 'category', 'description', 'notes'] LOOP
        EXECUTE format('DROP INDEX IF EXISTS %I', 'ix_organizations_' || col || '_trgm');
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON organizations USING gin (qv_search_fold(%I) %I.gin_trgm_ops)',
                       'ix_organizations_' || col || '_folded_trgm', col, trgm_schema);
    END LOOP;
END $$;

DROP INDEX IF EXISTS ix_persons_full_name;
DROP INDEX IF EXISTS ix_persons_first_name;
DROP INDEX IF EXISTS ix_persons_last_name;
DROP INDEX IF EXISTS ix_organizations_name;
CREATE INDEX ix_persons_full_name ON persons (full_name COLLATE qv_unicode, id);
CREATE INDEX ix_persons_first_name ON persons (first_name COLLATE qv_unicode, id);
CREATE INDEX ix_persons_last_name ON persons (last_name COLLATE qv_unicode, id);
CREATE INDEX IF NOT EXISTS ix_persons_last_name_initial ON persons (last_name);
CREATE INDEX ix_organizations_name ON organizations (name COLLATE qv_unicode, id);
CREATE INDEX IF NOT EXISTS ix_organizations_name_initial ON organizations (name);
