# The rows benchmark's table (sourced, not run): rows_table BUILD_DIR WORK writes WORK/rows.sql,
# the table item (id, name, price) of 1,000 rows, and the SQLite database WORK/rows.db from it.
rows_table() {
  local build=$1 work=$2
  {
    echo "create table item (id integer primary key, name varchar(40), price decimal(10,2));"
    echo "begin;"
    for i in $(seq 1000); do echo "insert into item values ($i, 'item $i', $i.25);"; done
    echo "commit;"
  } > "$work/rows.sql"
  "$build/dbgate/dbgate_make_database" "$work/rows.sql" "$work/rows.db"
}
