-- Quorvina database schema.
--
-- Every statement only creates what is missing, so running this script against an existing
-- database changes nothing; the migration then adds the columns and indexes that databases
-- made by older versions lack. Indexes here may only use columns every older database
-- already has: an index on a column the migration adds is created by the migration.
--
-- Foreign keys are enforced on every connection. Child-key columns are indexed so that
-- cascading deletes and the checks that refuse a dangling reference don't scan the child table.

-- ---------------------------------------------------------------- clients and their records

CREATE TABLE IF NOT EXISTS clients (
    id INTEGER PRIMARY KEY,
    created_at TEXT DEFAULT (datetime('now', 'localtime')),
    name TEXT,
    age INTEGER,
    gender TEXT,
    phone TEXT,
    email TEXT,
    occupation TEXT,
    location TEXT,
    height_cm REAL,
    weight_kg REAL,
    target_weight_kg REAL,
    waist_cm REAL,
    hip_cm REAL,
    muac_cm REAL,
    baseline_weight_kg REAL,
    baseline_waist_cm REAL,
    baseline_hip_cm REAL,
    baseline_muac_cm REAL,
    baseline_date TEXT,
    activity_level TEXT,
    goal TEXT,
    food_preference TEXT,
    medical_condition TEXT,
    medical_conditions_json TEXT,
    medications TEXT,
    previous_surgeries TEXT,
    allergies TEXT,
    digestive_issues TEXT,
    pregnancy_status TEXT,
    breastfeeding_status TEXT,
    cycle_regularity TEXT,
    menopausal_status TEXT,
    cycle_length_days INTEGER,
    last_period_date TEXT,
    contraception_type TEXT,
    reproductive_notes TEXT,
    typical_breakfast TEXT,
    typical_lunch TEXT,
    typical_dinner TEXT,
    typical_snacks TEXT,
    eating_pattern TEXT,
    food_cravings TEXT,
    meals_per_day TEXT,
    breakfast_time TEXT,
    lunch_time TEXT,
    dinner_time TEXT,
    water_intake TEXT,
    exercise_details TEXT,
    sleep_hours TEXT,
    likes TEXT,
    dislikes TEXT,
    stress_level TEXT,
    cooking_pref TEXT,
    lifestyle TEXT,
    notes TEXT,
    foods_cannot_eat TEXT,
    favorite_snacks TEXT,
    favorite_fruits TEXT,
    favorite_vegetables TEXT,
    special_requirements TEXT,
    consent_date TEXT,
    custom_calories INTEGER,
    custom_protein_g INTEGER,
    custom_carbs_g INTEGER,
    custom_fat_g INTEGER,
    custom_fiber_g INTEGER
);

-- Weigh-ins and client issues share this table (entry_kind tells them apart).
CREATE TABLE IF NOT EXISTS client_progress (
    id INTEGER PRIMARY KEY,
    client_id INTEGER REFERENCES clients(id) ON DELETE CASCADE,
    entry_kind TEXT,
    date TEXT,
    weight_kg REAL,
    waist_cm REAL,
    hip_cm REAL,
    muac_cm REAL,
    measurements TEXT,
    notes TEXT,
    next_followup TEXT,
    issue_title TEXT,
    issue_action TEXT,
    issue_status TEXT
);
CREATE INDEX IF NOT EXISTS idx_client_progress_client ON client_progress(client_id);

-- An appointment belongs to its client and goes with it; client_id null = "General".
CREATE TABLE IF NOT EXISTS appointments (
    id INTEGER PRIMARY KEY,
    client_id INTEGER REFERENCES clients(id) ON DELETE CASCADE,
    date TEXT,
    time TEXT,
    type TEXT,
    note TEXT,
    status TEXT,
    created_at TEXT DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_appointments_client ON appointments(client_id);
CREATE INDEX IF NOT EXISTS idx_appointments_date ON appointments(date, time);

CREATE TABLE IF NOT EXISTS food_recalls (
    id INTEGER PRIMARY KEY,
    client_id INTEGER REFERENCES clients(id) ON DELETE CASCADE,
    recall_type TEXT,
    recall_date TEXT,
    notes TEXT,
    created_at TEXT DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_food_recalls_client ON food_recalls(client_id);

-- food_id is a loose link to a food of food_type; the entry keeps its own copy of the values.
CREATE TABLE IF NOT EXISTS food_recall_entries (
    id INTEGER PRIMARY KEY,
    recall_id INTEGER REFERENCES food_recalls(id) ON DELETE CASCADE,
    day_number INTEGER,
    meal_slot TEXT,
    consumed_time TEXT,
    food_type TEXT,
    food_id INTEGER,
    food_name TEXT,
    source TEXT,
    quantity_g REAL,
    quantity_label TEXT,
    notes TEXT,
    sort_order INTEGER,
    calories REAL,
    protein_g REAL,
    carbs_g REAL,
    fat_g REAL,
    fiber_g REAL
);
CREATE INDEX IF NOT EXISTS idx_food_recall_entries_recall ON food_recall_entries(recall_id);

CREATE TABLE IF NOT EXISTS client_reports (
    id INTEGER PRIMARY KEY,
    client_id INTEGER REFERENCES clients(id) ON DELETE CASCADE,
    file_path TEXT,
    title TEXT
);
CREATE INDEX IF NOT EXISTS idx_client_reports_client ON client_reports(client_id);

-- ---------------------------------------------------------------- diet plans

CREATE TABLE IF NOT EXISTS diet_plans (
    id INTEGER PRIMARY KEY,
    client_id INTEGER REFERENCES clients(id) ON DELETE CASCADE,
    name TEXT,
    days INTEGER,
    start_date TEXT,
    target_calories REAL,
    target_protein REAL,
    target_carbs REAL,
    target_fat REAL,
    created_at TEXT DEFAULT (datetime('now', 'localtime')),
    status TEXT DEFAULT 'draft',
    updated_at TEXT,
    day_labels_json TEXT,
    meal_times_json TEXT,
    guidelines_json TEXT,
    day_notes_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_diet_plans_client ON diet_plans(client_id);

-- quantity_g holds servings, not grams. A dish that plans use cannot be deleted: a plan is
-- the client's record and must not lose items silently.
CREATE TABLE IF NOT EXISTS plan_meals (
    id INTEGER PRIMARY KEY,
    plan_id INTEGER REFERENCES diet_plans(id) ON DELETE CASCADE,
    day_number INTEGER,
    meal_slot TEXT,
    dish_id INTEGER REFERENCES dishes(id) ON DELETE RESTRICT,
    quantity_g REAL,
    custom_name TEXT,
    measure_label TEXT,
    measure_quantity REAL,
    measure_grams REAL,
    measure_unit TEXT,
    total_grams REAL,
    -- The "or" choices the client may take instead of this item, as a JSON list of foods with
    -- their portions; NULL for an item without any. They never count in the totals.
    alternatives_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_plan_meals_plan ON plan_meals(plan_id);
CREATE INDEX IF NOT EXISTS idx_plan_meals_dish ON plan_meals(dish_id);

CREATE TABLE IF NOT EXISTS plan_meal_notes (
    id INTEGER PRIMARY KEY,
    plan_id INTEGER REFERENCES diet_plans(id) ON DELETE CASCADE,
    day_number INTEGER,
    meal_slot TEXT,
    note TEXT
);
CREATE INDEX IF NOT EXISTS idx_plan_meal_notes_plan ON plan_meal_notes(plan_id);

-- At most one row per plan.
CREATE TABLE IF NOT EXISTS plan_export_settings (
    plan_id INTEGER PRIMARY KEY REFERENCES diet_plans(id) ON DELETE CASCADE,
    config_version INTEGER,
    config_json TEXT,
    last_exported_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS export_presets (
    id INTEGER PRIMARY KEY,
    name TEXT UNIQUE,
    config_version INTEGER,
    config_json TEXT,
    created_at TEXT DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS saved_meals (
    id INTEGER PRIMARY KEY,
    name TEXT,
    items_json TEXT,
    created_at TEXT DEFAULT (datetime('now', 'localtime'))
);

-- A plan kept to start others from. Items are the plan's rows as they were saved (servings,
-- household-measure snapshot, custom name), so a food deleted from the catalog later is only
-- skipped when a plan is made from it. energy_per_day is the source plan's average over the
-- days that held food (null when a food's energy was unknown): what a new plan is scaled from.
CREATE TABLE IF NOT EXISTS plan_templates (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    tags_json TEXT,
    days INTEGER NOT NULL,
    energy_per_day REAL,
    protein_per_day REAL,
    items_json TEXT NOT NULL,
    notes_json TEXT,
    extras_json TEXT,
    source_plan_id INTEGER,
    created_at TEXT DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT
);

-- ---------------------------------------------------------------- practice settings

-- Exactly one row, id 1, created on first read.
CREATE TABLE IF NOT EXISTS practice (
    id INTEGER PRIMARY KEY,
    name TEXT,
    dietitian_name TEXT,
    credentials TEXT,
    tagline TEXT,
    phone TEXT,
    email TEXT,
    address TEXT,
    city TEXT,
    state TEXT,
    pincode TEXT,
    logo_file TEXT,
    accent_color TEXT,
    plan_simple_mode INTEGER DEFAULT 0,
    digest_enabled INTEGER,
    digest_time TEXT,
    updated_at TEXT,
    bmi_cutoffs TEXT
);

-- Household measures.
CREATE TABLE IF NOT EXISTS portions (
    id INTEGER PRIMARY KEY,
    label TEXT,
    grams REAL,
    unit TEXT,
    applies_to TEXT,
    sort_order INTEGER,
    active INTEGER DEFAULT 1
);

CREATE TABLE IF NOT EXISTS recommendations (
    id INTEGER PRIMARY KEY,
    condition TEXT,
    keywords TEXT,
    eat TEXT,
    avoid TEXT,
    notes TEXT
);

-- Listed by position, then by row id (insertion order) when positions tie.
CREATE TABLE IF NOT EXISTS meal_slots (
    key TEXT PRIMARY KEY,
    label TEXT,
    custom_name TEXT,
    enabled INTEGER,
    position INTEGER,
    default_time TEXT
);

-- ---------------------------------------------------------------- food catalog

CREATE TABLE IF NOT EXISTS ingredients (
    id INTEGER PRIMARY KEY,
    name TEXT,
    category TEXT,
    veg INTEGER,
    calories REAL,
    protein_g REAL,
    carbs_g REAL,
    fat_g REAL,
    fiber_g REAL,
    potassium_mg REAL,
    sodium_mg REAL,
    calcium_mg REAL,
    iron_mg REAL,
    source TEXT,
    food_group TEXT,
    scie TEXT,
    satfat_g REAL,
    mufa_g REAL,
    pufa_g REAL,
    cholesterol_mg REAL,
    omega3_g REAL,
    omega6_g REAL,
    epa_mg REAL,
    dha_mg REAL,
    magnesium_mg REAL,
    phosphorus_mg REAL,
    zinc_mg REAL,
    copper_mg REAL,
    manganese_mg REAL,
    selenium_ug REAL,
    vit_a_ug REAL,
    vit_c_mg REAL,
    vit_d_ug REAL,
    vit_e_mg REAL,
    vit_k_ug REAL,
    thiamin_mg REAL,
    riboflavin_mg REAL,
    niacin_mg REAL,
    vit_b6_mg REAL,
    folate_ug REAL
);

-- A dish made from a recipe outlives the recipe with its last stored values, so deleting
-- the recipe only clears recipe_ref. An ingredient with a wrapper dish cannot be deleted.
CREATE TABLE IF NOT EXISTS dishes (
    id INTEGER PRIMARY KEY,
    name TEXT,
    veg INTEGER,
    meal_type TEXT,
    serving_desc TEXT,
    serving_grams REAL,
    source TEXT,
    category TEXT,
    recipe_ref INTEGER REFERENCES recipes(id) ON DELETE SET NULL,
    ingredient_ref INTEGER REFERENCES ingredients(id),
    verified INTEGER DEFAULT 1,
    calories REAL DEFAULT 0,
    protein_g REAL DEFAULT 0,
    carbs_g REAL DEFAULT 0,
    fat_g REAL DEFAULT 0,
    fiber_g REAL DEFAULT 0,
    potassium_mg REAL DEFAULT 0,
    sodium_mg REAL DEFAULT 0,
    calcium_mg REAL DEFAULT 0,
    iron_mg REAL DEFAULT 0,
    satfat_g REAL,
    mufa_g REAL,
    pufa_g REAL,
    cholesterol_mg REAL,
    omega3_g REAL,
    omega6_g REAL,
    epa_mg REAL,
    dha_mg REAL,
    magnesium_mg REAL,
    phosphorus_mg REAL,
    zinc_mg REAL,
    copper_mg REAL,
    manganese_mg REAL,
    selenium_ug REAL,
    vit_a_ug REAL,
    vit_c_mg REAL,
    vit_d_ug REAL,
    vit_e_mg REAL,
    vit_k_ug REAL,
    thiamin_mg REAL,
    riboflavin_mg REAL,
    niacin_mg REAL,
    vit_b6_mg REAL,
    folate_ug REAL
);

-- The ingredient lines of a dish. An ingredient in use cannot be deleted.
CREATE TABLE IF NOT EXISTS recipe_items (
    id INTEGER PRIMARY KEY,
    dish_id INTEGER REFERENCES dishes(id) ON DELETE CASCADE,
    ingredient_id INTEGER REFERENCES ingredients(id),
    quantity_g REAL
);
CREATE INDEX IF NOT EXISTS idx_recipe_items_dish ON recipe_items(dish_id);
CREATE INDEX IF NOT EXISTS idx_recipe_items_ingredient ON recipe_items(ingredient_id);

-- ---------------------------------------------------------------- recipe library

CREATE TABLE IF NOT EXISTS recipes (
    id INTEGER PRIMARY KEY,
    name TEXT,
    name_key TEXT UNIQUE,
    category TEXT,
    veg INTEGER,
    servings REAL,
    prep_time TEXT,
    cook_time TEXT,
    yield_factor REAL,
    total_raw_weight_g REAL,
    estimated_cooked_weight_g REAL,
    energy_kcal REAL,
    protein_g REAL,
    carbs_g REAL,
    fat_g REAL,
    fiber_g REAL,
    energy_kcal_100g REAL,
    protein_g_100g REAL,
    carbs_g_100g REAL,
    fat_g_100g REAL,
    fiber_g_100g REAL,
    instructions TEXT,
    source TEXT,
    original_json TEXT,
    edited INTEGER DEFAULT 0
);

-- qty has no declared type: imported quantities are numbers or text ("1/2") and must read
-- back exactly as they were written.
CREATE TABLE IF NOT EXISTS recipe_lines (
    id INTEGER PRIMARY KEY,
    recipe_id INTEGER REFERENCES recipes(id) ON DELETE CASCADE,
    seq INTEGER,
    item TEXT,
    qty,
    unit TEXT,
    weight_g REAL
);
CREATE INDEX IF NOT EXISTS idx_recipe_lines_recipe ON recipe_lines(recipe_id, seq);

-- Per-100 g values of recipe ingredient names; lines join on name_key.
CREATE TABLE IF NOT EXISTS recipe_ingredients_master (
    id INTEGER PRIMARY KEY,
    name TEXT,
    name_key TEXT UNIQUE,
    source TEXT,
    energy_kcal REAL,
    protein_g REAL,
    carbs_g REAL,
    fat_g REAL,
    fiber_g REAL,
    sugar_g REAL,
    calcium_mg REAL,
    iron_mg REAL,
    magnesium_mg REAL,
    phosphorus_mg REAL,
    potassium_mg REAL,
    sodium_mg REAL,
    zinc_mg REAL,
    copper_mg REAL,
    manganese_mg REAL,
    selenium_ug REAL,
    vitamin_a_ug REAL,
    vitamin_b1_mg REAL,
    vitamin_b2_mg REAL,
    vitamin_b3_mg REAL,
    vitamin_b5_mg REAL,
    vitamin_b6_mg REAL,
    vitamin_b9_folate_ug REAL,
    vitamin_b12_ug REAL,
    vitamin_c_mg REAL,
    vitamin_d_ug REAL,
    vitamin_e_mg REAL,
    vitamin_k_ug REAL,
    cholesterol_mg REAL,
    saturated_fat_g REAL
);

-- The curated menu. A row for a deleted recipe would hide or rename whichever recipe later
-- takes its id, so it goes with the recipe.
CREATE TABLE IF NOT EXISTS recipe_curation (
    recipe_id INTEGER UNIQUE REFERENCES recipes(id) ON DELETE CASCADE,
    hidden INTEGER,
    display_name TEXT,
    subtitle TEXT,
    menu_cat TEXT
);

-- ---------------------------------------------------------------- cloud bookkeeping

-- One row, id 1. A missing row or a null data_mode reads as "legacy".
CREATE TABLE IF NOT EXISTS cloud_sync_state (
    id INTEGER PRIMARY KEY,
    data_mode TEXT,
    last_cursor INTEGER,
    snapshot_cursor INTEGER,
    active_migration_uuid TEXT,
    account_email TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS cloud_entity_map (
    id INTEGER PRIMARY KEY,
    entity_type TEXT NOT NULL,
    legacy_source_key TEXT NOT NULL,
    entity_uuid TEXT,
    local_row_id INTEGER,
    version INTEGER,
    deleted_at TEXT,
    updated_at TEXT,
    UNIQUE (entity_type, legacy_source_key)
);
CREATE INDEX IF NOT EXISTS idx_cloud_entity_map_uuid ON cloud_entity_map(entity_type, entity_uuid);
CREATE INDEX IF NOT EXISTS idx_cloud_entity_map_local ON cloud_entity_map(entity_type, local_row_id);

CREATE TABLE IF NOT EXISTS cloud_catalog_map (
    id INTEGER PRIMARY KEY,
    catalog_key TEXT NOT NULL,
    entity_kind TEXT NOT NULL,
    local_row_id INTEGER,
    UNIQUE (catalog_key, entity_kind)
);

CREATE TABLE IF NOT EXISTS cloud_migration_checkpoint (
    id INTEGER PRIMARY KEY,
    migration_uuid TEXT UNIQUE,
    manifest_hash TEXT,
    status TEXT,
    manifest_json TEXT,
    progress_json TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS cloud_write_pending (
    id INTEGER PRIMARY KEY,
    request_hash TEXT UNIQUE,
    operation_uuid TEXT,
    mutations_json TEXT,
    created_at INTEGER
);

-- Cached cloud documents (the practice logo, client documents). A client's documents go
-- with the client; client_id null = a practice-wide document.
CREATE TABLE IF NOT EXISTS cloud_document_cache (
    id INTEGER PRIMARY KEY,
    client_id INTEGER REFERENCES clients(id) ON DELETE CASCADE,
    scope TEXT,
    category TEXT,
    title TEXT,
    original_filename TEXT,
    content_type TEXT,
    size_bytes INTEGER,
    sha256_hex TEXT,
    storage_status TEXT,
    uploaded_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_cloud_document_cache_client ON cloud_document_cache(client_id);

-- ---------------------------------------------------------------- catalog revision
-- Results computed from the whole catalog (the food listing's index and counts, pages that
-- embed every food) are kept until this number changes, and every write to a catalog table
-- changes it, whoever makes the write.
CREATE TABLE IF NOT EXISTS catalog_revision (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n INTEGER NOT NULL
);
INSERT OR IGNORE INTO catalog_revision (id, n) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS catalog_rev_ingredients_insert AFTER INSERT ON ingredients
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_ingredients_update AFTER UPDATE ON ingredients
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_ingredients_delete AFTER DELETE ON ingredients
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_dishes_insert AFTER INSERT ON dishes
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_dishes_update AFTER UPDATE ON dishes
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_dishes_delete AFTER DELETE ON dishes
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_items_insert AFTER INSERT ON recipe_items
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_items_update AFTER UPDATE ON recipe_items
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_items_delete AFTER DELETE ON recipe_items
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipes_insert AFTER INSERT ON recipes
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipes_update AFTER UPDATE ON recipes
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipes_delete AFTER DELETE ON recipes
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_lines_insert AFTER INSERT ON recipe_lines
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_lines_update AFTER UPDATE ON recipe_lines
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_lines_delete AFTER DELETE ON recipe_lines
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_ingredients_master_insert AFTER INSERT ON recipe_ingredients_master
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_ingredients_master_update AFTER UPDATE ON recipe_ingredients_master
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_ingredients_master_delete AFTER DELETE ON recipe_ingredients_master
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_curation_insert AFTER INSERT ON recipe_curation
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_curation_update AFTER UPDATE ON recipe_curation
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_recipe_curation_delete AFTER DELETE ON recipe_curation
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_portions_insert AFTER INSERT ON portions
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_portions_update AFTER UPDATE ON portions
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_portions_delete AFTER DELETE ON portions
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;

-- The practice's own name for a food ("Chaas (low-fat)" for "Milk, buttermilk, fluid,
-- cultured, lowfat"), shown wherever the food is named unless a plan gives the item a name of
-- its own. Practice data beside the catalog: it changes what the catalog's pages show, so it
-- bumps the catalog revision too.
CREATE TABLE IF NOT EXISTS food_display_names (
    id INTEGER PRIMARY KEY,
    dish_id INTEGER NOT NULL UNIQUE REFERENCES dishes(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    updated_at TEXT
);
CREATE TRIGGER IF NOT EXISTS catalog_rev_food_display_names_insert AFTER INSERT ON food_display_names
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_food_display_names_update AFTER UPDATE ON food_display_names
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_food_display_names_delete AFTER DELETE ON food_display_names
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;

-- Food catalog: local-language names of shipped ingredients ("Akki" is rice in Kannada), so a
-- search finds a food by the name a client says. Catalog data, written by the catalog build;
-- `search_key` is the alias folded as the food search folds its text.
CREATE TABLE IF NOT EXISTS food_aliases (
    id INTEGER PRIMARY KEY,
    ingredient_id INTEGER NOT NULL REFERENCES ingredients(id) ON DELETE CASCADE,
    language TEXT NOT NULL,
    alias TEXT NOT NULL,
    search_key TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_food_aliases_ingredient ON food_aliases(ingredient_id);
CREATE TRIGGER IF NOT EXISTS catalog_rev_food_aliases_insert AFTER INSERT ON food_aliases
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_food_aliases_update AFTER UPDATE ON food_aliases
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS catalog_rev_food_aliases_delete AFTER DELETE ON food_aliases
    BEGIN UPDATE catalog_revision SET n = n + 1 WHERE id = 1; END;

-- ---------------------------------------------------------------- list and dashboard reads
-- The pages that list the practice read one page of rows in the order they show, and the
-- dashboard's counts read a range of dates, so neither grows with the practice. The name key is
-- the one the list sorts by (SQLite's lower() folds ASCII only, as the list always has); the id
-- breaks ties with the newest client first.
CREATE INDEX IF NOT EXISTS idx_clients_name_key ON clients(lower(ifnull(name, '')), id DESC);
CREATE INDEX IF NOT EXISTS idx_clients_name_key_desc ON clients(lower(ifnull(name, '')), id);
CREATE INDEX IF NOT EXISTS idx_clients_created ON clients(created_at, id);
CREATE INDEX IF NOT EXISTS idx_clients_added ON clients(ifnull(created_at, ''), id);
CREATE INDEX IF NOT EXISTS idx_diet_plans_changed ON diet_plans(coalesce(updated_at, created_at, ''), id);
CREATE INDEX IF NOT EXISTS idx_diet_plans_created ON diet_plans(created_at);
CREATE INDEX IF NOT EXISTS idx_diet_plans_status ON diet_plans(status);
CREATE INDEX IF NOT EXISTS idx_client_progress_date ON client_progress(date, entry_kind);
-- The searches by any part of a name or phone cannot seek, but they scan these narrow
-- entries instead of the wide rows.
CREATE INDEX IF NOT EXISTS idx_clients_search ON clients(name, phone, goal, food_preference, created_at);
CREATE INDEX IF NOT EXISTS idx_diet_plans_name ON diet_plans(name, client_id);

-- Pages computed from the whole practice (the client list's rows) are kept until this number
-- changes; every write to the tables those pages show changes it, whoever makes the write.
CREATE TABLE IF NOT EXISTS practice_revision (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n INTEGER NOT NULL
);
INSERT OR IGNORE INTO practice_revision (id, n) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS practice_rev_clients_insert AFTER INSERT ON clients
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_clients_update AFTER UPDATE ON clients
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_clients_delete AFTER DELETE ON clients
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_appointments_insert AFTER INSERT ON appointments
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_appointments_update AFTER UPDATE ON appointments
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_appointments_delete AFTER DELETE ON appointments
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_diet_plans_insert AFTER INSERT ON diet_plans
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_diet_plans_update AFTER UPDATE ON diet_plans
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS practice_rev_diet_plans_delete AFTER DELETE ON diet_plans
    BEGIN UPDATE practice_revision SET n = n + 1 WHERE id = 1; END;
