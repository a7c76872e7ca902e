<?php
// The database benchmark page: 50 of 1,000 rows from an SQLite file through PDO, as a table.
$db = new PDO('sqlite:' . __DIR__ . '/../rows.sqlite');
$from = (int)($_GET['from'] ?? 1);
$query = $db->prepare('SELECT id, name, price FROM items WHERE id >= ? ORDER BY id LIMIT 50');
$query->execute([$from]);
echo "<html><body><table>\n";
foreach ($query as $row)
  echo '<tr><td>', $row['id'], '</td><td>', htmlspecialchars($row['name']), '</td><td>', $row['price'], "</td></tr>\n";
echo "</table></body></html>\n";
