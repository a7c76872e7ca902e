<html><head><title>Items</title></head><body>
<h1>Items</h1>
<table>
<?php
// The same rows as the Tessera pages: a new connection per request, the first n rows of the
// SQLite file or (db=pg) of the PostgreSQL table, names escaped, prices with two decimals.
$db = ($_GET['db'] ?? '') === 'pg' ? new PDO(getenv('ROWS_PG_DSN'), 'tessera', 'secret')
                                    : new PDO('sqlite:' . getenv('ROWS_DB'));
$n = (int)($_GET['n'] ?? 50);
foreach ($db->query('select id, name, price from item order by id limit ' . $n) as $r) {
  echo '<tr><td>', $r['id'], '</td><td>', htmlspecialchars($r['name'], ENT_QUOTES), '</td><td>',
       number_format((float)$r['price'], 2, '.', ''), "</td></tr>\r\n";
}
?>
</table>
</body></html>
