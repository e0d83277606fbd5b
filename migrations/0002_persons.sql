-- Persons, their typed links to organizations, their contact details,
-- education, employment and relationships, and the two lookups that type them.
-- Child rows go with their person (ON DELETE CASCADE); links to organizations,
-- relationship kinds and affiliation kinds are only cleared when those go.

-- updated_at follows every UPDATE that does not set it itself.
CREATE OR REPLACE FUNCTION touch_updated_at() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.updated_at IS NOT DISTINCT FROM OLD.updated_at THEN NEW.updated_at = clock_timestamp(); END IF; RETURN NEW; END $$;

CREATE TABLE relationship_types (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(100) NOT NULL,
    inverse_name VARCHAR(100),
    category VARCHAR(50) NOT NULL DEFAULT 'other',
    display_order INTEGER NOT NULL DEFAULT 100,
    requires_organization BOOLEAN NOT NULL DEFAULT false,
    is_system BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_relationship_types_name UNIQUE (name)
);

CREATE TABLE affiliation_types (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(100) NOT NULL,
    is_system BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_affiliation_types_name UNIQUE (name)
);

CREATE TABLE persons (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    first_name VARCHAR(150),
    middle_name VARCHAR(150),
    last_name VARCHAR(150),
    full_name VARCHAR(300) NOT NULL,
    nickname VARCHAR(150),
    title TEXT,
    contacted BOOLEAN NOT NULL DEFAULT false,
    notes TEXT,
    phone VARCHAR(100),
    email TEXT,
    linkedin TEXT,
    linkedin_id VARCHAR(100),
    crunchbase TEXT,
    angellist TEXT,
    twitter TEXT,
    website TEXT,
    profile_picture TEXT,
    birthday DATE,
    location TEXT,
    investment_type TEXT,
    amount_funded TEXT,
    potential_intro_vc TEXT,
    custom_fields JSONB DEFAULT '{}'::jsonb,
    my_relationship_type_id UUID REFERENCES relationship_types (id) ON DELETE SET NULL,
    my_relationship_notes TEXT,
    google_resource_name VARCHAR(255),
    google_etag VARCHAR(100),
    google_synced_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_persons_linkedin_id ON persons (linkedin_id);
CREATE INDEX ix_persons_google_resource_name ON persons (google_resource_name);
CREATE INDEX ix_persons_my_relationship_type_id ON persons (my_relationship_type_id);

CREATE TABLE person_organizations (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID REFERENCES persons (id) ON DELETE CASCADE,
    organization_id UUID NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
    relationship VARCHAR(50) NOT NULL DEFAULT 'affiliated_with',
    person_name TEXT,
    role VARCHAR(300),
    is_current BOOLEAN NOT NULL DEFAULT true,
    notes TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT person_organizations_person_id_organization_id_relationship_key UNIQUE (person_id, organization_id, relationship)
);
CREATE INDEX ix_person_organizations_organization_id ON person_organizations (organization_id);

CREATE TABLE person_emails (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    email VARCHAR(255) NOT NULL,
    label VARCHAR(50) DEFAULT 'work',
    is_primary BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_person_emails_person_email UNIQUE (person_id, email)
);
CREATE INDEX idx_person_emails_email ON person_emails (email);
CREATE INDEX idx_person_emails_person_id ON person_emails (person_id);

CREATE TABLE person_phones (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    phone VARCHAR(50) NOT NULL,
    label VARCHAR(50) DEFAULT 'mobile',
    is_primary BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_person_phones_person_phone UNIQUE (person_id, phone)
);
CREATE INDEX idx_person_phones_phone ON person_phones (phone);
CREATE INDEX idx_person_phones_person_id ON person_phones (person_id);

CREATE TABLE person_websites (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    url VARCHAR(500) NOT NULL,
    label VARCHAR(50),
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_person_websites_person_id ON person_websites (person_id);

CREATE TABLE person_addresses (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    address_type VARCHAR(20) NOT NULL,
    street VARCHAR(255),
    city VARCHAR(100),
    state VARCHAR(100),
    zip VARCHAR(20),
    country VARCHAR(100),
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_person_addresses_person_type UNIQUE (person_id, address_type)
);
CREATE INDEX idx_person_addresses_person_id ON person_addresses (person_id);

CREATE TABLE person_education (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    school_name VARCHAR(255) NOT NULL,
    degree_type VARCHAR(50),
    field_of_study VARCHAR(255),
    graduation_year INTEGER,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_person_education_person_id ON person_education (person_id);

CREATE TABLE person_employment (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    organization_id UUID REFERENCES organizations (id) ON DELETE SET NULL,
    organization_name VARCHAR(255),
    title VARCHAR(255),
    affiliation_type_id UUID REFERENCES affiliation_types (id) ON DELETE SET NULL,
    is_current BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_person_employment_person_id ON person_employment (person_id);
CREATE INDEX idx_person_employment_org_id ON person_employment (organization_id);
CREATE INDEX ix_person_employment_affiliation_type_id ON person_employment (affiliation_type_id);

CREATE TABLE person_relationships (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    related_person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    relationship_type_id UUID REFERENCES relationship_types (id) ON DELETE SET NULL,
    context_organization_id UUID REFERENCES organizations (id) ON DELETE SET NULL,
    context_text VARCHAR(255),
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_person_relationships_unique UNIQUE (person_id, related_person_id, relationship_type_id)
);
CREATE INDEX idx_person_relationships_person_id ON person_relationships (person_id);
CREATE INDEX idx_person_relationships_related_id ON person_relationships (related_person_id);
CREATE INDEX ix_person_relationships_relationship_type_id ON person_relationships (relationship_type_id);
CREATE INDEX ix_person_relationships_context_organization_id ON person_relationships (context_organization_id);

CREATE TRIGGER trg_persons_updated_at BEFORE UPDATE ON persons
    FOR EACH ROW EXECUTE FUNCTION touch_updated_at();
CREATE TRIGGER trg_person_websites_updated_at BEFORE UPDATE ON person_websites
    FOR EACH ROW EXECUTE FUNCTION touch_updated_at();
CREATE TRIGGER trg_person_addresses_updated_at BEFORE UPDATE ON person_addresses
    FOR EACH ROW EXECUTE FUNCTION touch_updated_at();
CREATE TRIGGER trg_person_education_updated_at BEFORE UPDATE ON person_education
    FOR EACH ROW EXECUTE FUNCTION touch_updated_at();
CREATE TRIGGER trg_person_employment_updated_at BEFORE UPDATE ON person_employment
    FOR EACH ROW EXECUTE FUNCTION touch_updated_at();
CREATE TRIGGER trg_person_relationships_updated_at BEFORE UPDATE ON person_relationships
    FOR EACH ROW EXECUTE FUNCTION touch_updated_at();

-- The built-in affiliation kind under which a company name given when a person
-- is created is filed.
INSERT INTO affiliation_types (name, is_system) VALUES ('Employee', true);
