<html><head><title>Items</title></head><body>
<h1>Items</h1>
<table>
<?php
// The same rows as rows_pg.thtml: a new PostgreSQL connection per request, the first 50 rows.
$db = new PDO(getenv('ROWS_PG_DSN'), 'tessera', 'secret');
foreach ($db->query('select id, name, price from item order by id limit 50') as $r) {
  echo '<tr><td>', $r['id'], '</td><td>', htmlspecialchars($r['name'], ENT_QUOTES), '</td><td>', $r['price'], "</td></tr>\r\n";
}
?>
</table>
</body></html>
