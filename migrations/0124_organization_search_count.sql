-- The count of an organization search, on a narrow table: organizations has
-- some forty columns before search_folded, and reading that far into each of
-- the ~17,000 rows a common search matches cost more than the match itself.
-- organization_search_text holds each organization's search_folded alone,
-- with its own trigram index; triggers keep it in step with every write (a
-- new organization, a change of a searched column), and deleting an
-- organization (or TRUNCATE ... CASCADE) takes its row along. The list's
-- page still reads search_folded, walking its sort index and stopping at the
-- page's end; only the count reads this table.

CREATE TABLE organization_search_text (
    organization_id UUID PRIMARY KEY REFERENCES organizations (id) ON DELETE CASCADE,
    folded TEXT
);

CREATE FUNCTION organization_search_text_keep() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO organization_search_text (organization_id, folded) VALUES (NEW.id, NEW.search_folded)
        ON CONFLICT (organization_id) DO UPDATE SET folded = EXCLUDED.folded;
    RETURN NULL;
END $$;

CREATE TRIGGER trg_organizations_search_text_insert AFTER INSERT ON organizations
    FOR EACH ROW EXECUTE FUNCTION organization_search_text_keep();
CREATE TRIGGER trg_organizations_search_text_update AFTER UPDATE ON organizations
    FOR EACH ROW WHEN (OLD.search_folded IS DISTINCT FROM NEW.search_folded)
    EXECUTE FUNCTION organization_search_text_keep();

-- Organizations stored before this script (CREATE TRIGGER has locked the
-- table against writes until the script commits).
INSERT INTO organization_search_text (organization_id, folded) SELECT id, search_folded FROM organizations;

DO $$
DECLARE
    trgm_schema text;
BEGIN
    SELECT n.nspname INTO trgm_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'pg_trgm';
    EXECUTE format('CREATE INDEX ix_organization_search_text_trgm ON organization_search_text '
                   'USING gin (folded %I.gin_trgm_ops)', trgm_schema);
END $$;

ANALYZE organization_search_text;
