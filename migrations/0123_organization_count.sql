-- The number of organizations, kept by triggers, so that the organization
-- list without a filter reads one row instead of counting every organization
-- on each visit. One trigger per statement adds or takes away the rows it
-- wrote (a batch delete updates the row once); TRUNCATE sets it to zero.

CREATE TABLE organization_counts (
    only_row BOOLEAN PRIMARY KEY DEFAULT true CHECK (only_row),
    organization_count BIGINT NOT NULL
);

CREATE FUNCTION organization_counts_keep() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        UPDATE organization_counts SET organization_count = organization_count + (SELECT COUNT(*) FROM new_rows);
    ELSIF TG_OP = 'DELETE' THEN
        UPDATE organization_counts SET organization_count = organization_count - (SELECT COUNT(*) FROM old_rows);
    ELSE
        UPDATE organization_counts SET organization_count = 0;
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER trg_organizations_count_insert AFTER INSERT ON organizations
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION organization_counts_keep();
CREATE TRIGGER trg_organizations_count_delete AFTER DELETE ON organizations
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION organization_counts_keep();
CREATE TRIGGER trg_organizations_count_truncate AFTER TRUNCATE ON organizations
    FOR EACH STATEMENT EXECUTE FUNCTION organization_counts_keep();

-- Organizations stored before this script (CREATE TRIGGER has locked the
-- table against writes until the script commits).
INSERT INTO organization_counts (organization_count) SELECT COUNT(*) FROM organizations;
