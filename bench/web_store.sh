# A store for velto-web's benchmarks: COUNT punches of 10,000 terminals W00000..W09999, 20
# employees each, over the 60 days that end at the generation, ids and punch times rising
# together (about one punch every 0.52 s at 10M), the last of them stored just before the generation. One
# row in 5,003 is soft-deleted. last_syncs holds one row per terminal, the last sync between 0
# and 20 minutes before the generation: about a half of them silent at the default 600 s.
# Source it after lib.sh; web_store COUNT prints the path (cached for the day under the build).
WEB_TERMINALS=10000
web_store() {
  local count=$1 day end file
  day=$(date -u +%Y%m%d)
  end=$(date -u +%s)
  file=$BUILD/web-stores/store-$count-$day.db
  mkdir -p "$BUILD/web-stores"
  if [ ! -f "$file" ]; then
    echo "generating $count punches of $WEB_TERMINALS terminals into $file" >&2
    generate_store "$file" "$count" "printf('W%05d', i % $WEB_TERMINALS)" \
      "CAST(1000 + (i % $WEB_TERMINALS) * 20 + (i / $WEB_TERMINALS) % 20 AS TEXT)" \
      "$end - 60 * 86400 + (i * 5184000) / $count"
    sqlite3 "$file" "UPDATE records SET deleted_at = created_at WHERE id % 5003 = 0;
      WITH RECURSIVE n(t) AS (SELECT 0 UNION ALL SELECT t + 1 FROM n WHERE t < $WEB_TERMINALS - 1)
      INSERT INTO last_syncs SELECT printf('W%05d', t), strftime('%s', 'now') - (t * 7919) % 1200 FROM n;"
  fi
  echo "$file"
}
