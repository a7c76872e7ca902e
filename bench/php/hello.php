<?php
// The benchmark page: a little work over a request variable and a short HTML reply.
$name = $_GET['name'] ?? 'world';
$items = '';
for ($i = 1; $i <= 5; $i++) $items .= "<li>item $i</li>";
echo '<html><body><p>Hello, ', htmlspecialchars($name), "</p><ul>$items</ul></body></html>\n";
