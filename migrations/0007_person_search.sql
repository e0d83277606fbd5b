-- Person search and sorting at scale: trigram indexes serve the substring
-- search (ILIKE '%term%') over the searched person columns, and the list's
-- sort columns get indexes with the id that breaks ties.

-- The extension goes to public (a shared schema), created once even when
-- several databases of one server migrate at the same time; its operator
-- class is named by the schema it lives in.
DO $$
DECLARE
    ext_schema text;
    col text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('quorvella.pg_trgm'));
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm') THEN
        CREATE EXTENSION pg_trgm WITH SCHEMA public;
    END IF;
    SELECT n.nspname INTO ext_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'pg_trgm';
    FOREACH col IN ARRAY ARRAY['full_name', 'first_name', 'last_name', 'nickname', 'title', 'email', 'notes'] LOOP
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON persons USING gin (%I %I.gin_trgm_ops)',
                       'ix_persons_' || col || '_trgm', col, ext_schema);
    END LOOP;
END $$;

CREATE INDEX IF NOT EXISTS ix_persons_full_name ON persons (full_name, id);
CREATE INDEX IF NOT EXISTS ix_persons_first_name ON persons (first_name, id);
CREATE INDEX IF NOT EXISTS ix_persons_last_name ON persons (last_name, id);
CREATE INDEX IF NOT EXISTS ix_persons_title ON persons (title, id);
CREATE INDEX IF NOT EXISTS ix_persons_created_at ON persons (created_at, id);
CREATE INDEX IF NOT EXISTS ix_persons_updated_at ON persons (updated_at, id);
CREATE INDEX IF NOT EXISTS ix_person_tags_tag_id ON person_tags (tag_id);
