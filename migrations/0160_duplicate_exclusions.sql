-- Pairs of persons marked as not duplicates, each stored once with the member
-- whose identifier text sorts first as person1.

CREATE TABLE duplicate_exclusions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person1_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    person2_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX ix_duplicate_exclusions_pair ON duplicate_exclusions (person1_id, person2_id);
CREATE INDEX ix_duplicate_exclusions_person2_id ON duplicate_exclusions (person2_id);
