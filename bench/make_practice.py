"""Adds a practice of a chosen size to a COPY of the catalog, for the growth benchmark and for
trying the pages by hand: per client 10 weigh-ins, an issue, three plans of 7 days x 5 meals x 2
foods, and about 1.35 appointments (one in the last three years, one in the year ahead for every
third client), so 20,000 clients give 60,000 plans, 4.2 million plan items and about 27,000
appointments, some 20 a day. Dates are relative to the real today (the servers use the real clock).
Usage: python3 bench/make_practice.py CLIENTS path/to/copy.db"""
import sqlite3
import sys
from datetime import date, datetime, timedelta

FIRST = ["Asha", "Ravi", "Meena", "Sunil", "Priya", "Arjun", "Kavya", "Rohit", "Divya", "Imran",
         "Shalini", "Farhan", "Lakshmi", "Naveen", "Sharmila", "Gopal"]
LAST = ["Rao", "Kumar", "Iyer", "Shah", "Menon", "Singh", "Das", "Khan", "Patel", "Nair", "Reddy", "Joshi"]
GOALS = ["loss", "gain", "maintain", "diabetes", "pcos", "thyroid", "general", "muscle"]
DIETS = ["veg", "nonveg", "egg", "jain"]
SLOTS = ["breakfast", "mid_morning", "lunch", "evening_snack", "dinner"]
STATUSES = ["active", "draft", "completed", "active", "needs_review"]

clients = int(sys.argv[1])
conn = sqlite3.connect(sys.argv[2])
conn.execute("PRAGMA journal_mode = WAL")
conn.execute("PRAGMA synchronous = OFF")
today = date.today()
now = datetime.now()
dishes = [r[0] for r in conn.execute("SELECT id FROM dishes ORDER BY id LIMIT 400")]
with conn:
    for i in range(clients):
        weight = 60 + i % 40
        # Spread over the last three years, so the dashboard's week and month see a few.
        added = now - timedelta(minutes=(clients - i) * 3 * 365 * 24 * 60 // clients)
        cur = conn.execute(
            "INSERT INTO clients (name, age, gender, phone, height_cm, weight_kg, target_weight_kg, waist_cm, hip_cm, "
            "activity_level, goal, food_preference, medical_condition, medical_conditions_json, baseline_weight_kg, "
            "baseline_waist_cm, baseline_hip_cm, baseline_date, created_at) VALUES (?, ?, ?, ?, 165, ?, ?, 88, 102, "
            "'moderate', ?, ?, 'borderline thyroid', '[\"Type 2 Diabetes\",\"Hypertension\"]', ?, 90, 104, "
            "'2026-01-10', ?)",
            (f"{FIRST[i % 16]} {LAST[(i // 16) % 12]} {i}", 25 + i % 40, "male" if i % 2 else "female",
             f"9{845000000 + i}", weight, weight - 5, GOALS[i % 8], DIETS[i % 4], weight + 3,
             added.strftime("%Y-%m-%d %H:%M:%S")))
        cid = cur.lastrowid
        since = (today - added.date()).days
        conn.executemany("INSERT INTO client_progress (client_id, date, weight_kg, waist_cm, hip_cm, notes) "
                         "VALUES (?, ?, ?, 86, 101, 'steady')",
                         [(cid, (added.date() + timedelta(days=since * w // 10)).isoformat(), weight + 3 - w * 0.3)
                          for w in range(10)])
        conn.execute("INSERT INTO client_progress (client_id, entry_kind, date, issue_title, issue_status) "
                     "VALUES (?, 'issue', ?, 'Bloating', 'open')", (cid, added.date().isoformat()))
        # About as many consultations a day as the practice has clients per thousand: spread over
        # the three years behind and the year ahead, one in five past ones never marked.
        conn.execute("INSERT INTO appointments (client_id, date, time, type, status) VALUES (?, ?, ?, 'follow-up', ?)",
                     (cid, (today - timedelta(days=(i * 7919) % 1095)).isoformat(), f"{9 + i % 9:02d}:{(i * 7) % 60:02d}",
                      None if i % 5 == 0 else "completed"))
        if i % 3 == 0:
            conn.execute("INSERT INTO appointments (client_id, date, time, type, status) VALUES (?, ?, ?, "
                         "'consultation', NULL)",
                         (cid, (today + timedelta(days=1 + (i * 7919) % 365)).isoformat(), f"{9 + i % 9:02d}:30"))
        for k in range(3):
            made = added + timedelta(days=30 * k)
            changed = made + timedelta(days=2) if (i + k) % 2 else None
            cur = conn.execute(
                "INSERT INTO diet_plans (client_id, name, days, target_calories, status, created_at, updated_at) "
                "VALUES (?, ?, 7, ?, ?, ?, ?)",
                (cid, f"{FIRST[i % 16]}'s plan {k + 1}", 1400 + 100 * (i % 8), STATUSES[(i + k) % 5],
                 made.strftime("%Y-%m-%d %H:%M:%S"), changed.strftime("%Y-%m-%d %H:%M:%S") if changed else None))
            pid = cur.lastrowid
            conn.executemany(
                "INSERT INTO plan_meals (plan_id, day_number, meal_slot, dish_id, quantity_g) VALUES (?, ?, ?, ?, 1)",
                [(pid, d, s, dishes[(i * 7 + d * 5 + j * 3 + n) % len(dishes)]) for d in range(1, 8)
                 for j, s in enumerate(SLOTS) for n in range(2)])
conn.execute("PRAGMA journal_mode = DELETE")
conn.close()
