-- The person list's tag filter reads person ids by tag: an index on both
-- columns answers it (and the count) without visiting person_tags rows, and
-- serves every lookup by tag the one-column index served.
CREATE INDEX IF NOT EXISTS ix_person_tags_tag_id_person_id ON person_tags (tag_id, person_id);
DROP INDEX IF EXISTS ix_person_tags_tag_id;
