-- One row per board record. The files of a run and its efuse are JSONB columns
-- of that row: they are written and read with their board, never on their own,
-- and the GIN index still finds every board that got an image by its digest
-- (files @> '[{"sha256": "..."}]').
CREATE TABLE board_records (
    id            text PRIMARY KEY,
    station       text NOT NULL,
    finished_at   timestamptz NOT NULL,
    slot          integer NOT NULL,
    interface     text NOT NULL,
    device        text NOT NULL,
    chip          text NOT NULL,
    family        text NOT NULL,
    mac           text,
    jedec_id      text,
    files         jsonb NOT NULL,
    efuse         jsonb,
    attempts      integer NOT NULL,
    duration_ms   bigint NOT NULL,
    result        text NOT NULL,
    status        text NOT NULL,
    error_code    text NOT NULL,
    error_message text NOT NULL,
    delivered_at  timestamptz NOT NULL DEFAULT now()
);

-- The report's period scans: boards per hour, yield per station and slot and
-- failures by code read only these columns.
CREATE INDEX board_records_time ON board_records (finished_at)
    INCLUDE (station, slot, result, error_code);
-- A board's history by its MAC.
CREATE INDEX board_records_mac ON board_records (mac) WHERE mac IS NOT NULL;
-- Which boards got an image.
CREATE INDEX board_records_files ON board_records USING gin (files jsonb_path_ops);
