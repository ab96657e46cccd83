\echo Use "CREATE EXTENSION talvoro_fdw" to load this file. \quit

CREATE FUNCTION talvoro_fdw_handler() RETURNS fdw_handler
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FUNCTION talvoro_fdw_validator(text[], oid) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FOREIGN DATA WRAPPER talvoro_fdw
  HANDLER talvoro_fdw_handler VALIDATOR talvoro_fdw_validator;

-- Naming files (the filename and directory options) is for superusers and
-- for members of this role, which an administrator grants as with
-- pg_read_server_files. It outlives the extension, as every role does.
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'talvoro_files') THEN
    CREATE ROLE talvoro_files NOLOGIN;
  END IF;
END
$$;
GRANT USAGE ON FOREIGN DATA WRAPPER talvoro_fdw TO talvoro_files;
