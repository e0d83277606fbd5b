-- Organization search and sorting at scale: trigram indexes serve the
-- substring search (ILIKE '%text%') over the searched organization columns,
-- the list's sort columns get indexes with the id that breaks ties, and the
-- tag filter reads organization ids by tag from one index.

-- pg_trgm was created by the person search; its operator class is named by
-- the schema it lives in.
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
    FOREACH col IN ARRAY ARRAY['name', 'category', 'description', 'notes'] LOOP
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON organizations USING gin (%I %I.gin_trgm_ops)',
                       'ix_organizations_' || col || '_trgm', col, ext_schema);
    END LOOP;
END $$;

CREATE INDEX IF NOT EXISTS ix_organizations_name ON organizations (name, id);
CREATE INDEX IF NOT EXISTS ix_organizations_org_type ON organizations (org_type, id);
CREATE INDEX IF NOT EXISTS ix_organizations_category ON organizations (category, id);
CREATE INDEX IF NOT EXISTS ix_organizations_priority_rank ON organizations (priority_rank, id);
CREATE INDEX IF NOT EXISTS ix_organizations_created_at ON organizations (created_at, id);
CREATE INDEX IF NOT EXISTS ix_organizations_updated_at ON organizations (updated_at, id);
CREATE INDEX IF NOT EXISTS ix_organization_tags_tag_id_organization_id ON organization_tags (tag_id, organization_id);
DROP INDEX IF EXISTS ix_organization_tags_tag_id;
