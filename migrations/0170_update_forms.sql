-- Contact update forms: expiring links sent to persons, the forms filled in
-- through them (each reviewed once) and the templates links are made from.

CREATE TABLE contact_update_requests (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    token VARCHAR(64) NOT NULL,
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    template_type VARCHAR(50) NOT NULL DEFAULT 'contact_update',
    fields_requested JSONB NOT NULL DEFAULT '[]'::jsonb,
    custom_message TEXT,
    requester_name VARCHAR(100) NOT NULL DEFAULT 'Alex',
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMPTZ NOT NULL,
    viewed_at TIMESTAMPTZ,
    completed_at TIMESTAMPTZ,
    status VARCHAR(50) NOT NULL DEFAULT 'pending',
    sent_via VARCHAR(50),
    sent_to VARCHAR(255)
);
CREATE UNIQUE INDEX ix_contact_update_requests_token ON contact_update_requests (token);
CREATE INDEX ix_contact_update_requests_person_id ON contact_update_requests (person_id);

CREATE TABLE contact_update_submissions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    request_id UUID NOT NULL REFERENCES contact_update_requests (id) ON DELETE CASCADE,
    submitted_data JSONB NOT NULL,
    changes_detected JSONB,
    submitted_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    ip_address VARCHAR(45),
    user_agent TEXT,
    reviewed_at TIMESTAMPTZ,
    reviewed_by VARCHAR(100),
    review_action VARCHAR(20),
    merge_notes TEXT,
    fields_merged JSONB
);
CREATE INDEX ix_contact_update_submissions_request_id ON contact_update_submissions (request_id);
CREATE INDEX ix_contact_update_submissions_review ON contact_update_submissions (reviewed_at, submitted_at);

CREATE TABLE update_form_templates (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(100) NOT NULL,
    slug VARCHAR(50) NOT NULL,
    description TEXT,
    fields JSONB NOT NULL DEFAULT '[]'::jsonb,
    default_message TEXT,
    is_system BOOLEAN NOT NULL DEFAULT false,
    is_active BOOLEAN NOT NULL DEFAULT true,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX ix_update_form_templates_slug ON update_form_templates (slug);
CREATE INDEX ix_update_form_templates_is_active ON update_form_templates (is_active);
