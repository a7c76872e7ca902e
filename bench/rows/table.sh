# The rows benchmark's table (sourced, not run): rows_table BUILD_DIR WORK writes WORK/rows.sql,
# the table item (id, name, price) of 10,000 rows, and the SQLite database WORK/rows.db from it.
# Every name needs HTML escaping ("<17> & co") and the prices have two decimals, some of them
# zeros (0.70, 3.00), so that a page shows them only when it formats them.
rows_table() {
  local build=$1 work=$2
  {
    echo "create table item (id integer primary key, name varchar(40), price decimal(10,2));"
    echo "begin;"
    awk 'BEGIN { for (i = 1; i <= 10000; i++) printf "insert into item values (%d, '"'"'<%d> & co'"'"', %.2f);\n", i, i, (i * 37 % 100000) / 100 }'
    echo "commit;"
  } > "$work/rows.sql"
  "$build/dbgate/dbgate_make_database" "$work/rows.sql" "$work/rows.db"
  chmod 644 "$work/rows.db"
}
