<?php
// A PHP page: it works out a text from its request parameter and hands it back to the tag
// language with an eject tag; the tags below then use it, like any parameter.
$category = isset($_GET['category']) ? (int) $_GET['category'] : 0;
$names = [1 => 'tea', 2 => 'coffee', 3 => 'cocoa'];
$label = $names[$category] ?? 'every category';
echo '<eject params="label=', htmlspecialchars($label), ';category=', $category, '">', "\n";
?>
<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>PHP page</title><link rel="stylesheet" href="/style.css"></head>
<body>
<h1>Products of <span id="label">@label</span></h1>
<p>PHP <?php echo PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION; ?> wrote this page; the list below comes from an SQL2 tag that
reads the parameter the PHP code passed back.</p>
<table class="list">
<tr><th>Name</th><th>Category</th><th>Price</th><th>Added</th><th></th></tr>
<SQL2 connect="dblib:dbgate,sid:catalog" rowdest="parts/product-row.html">
select p.id, p.name, c.name as category, to_char(p.price, 'FM999990.00') as price, p.added
from products p left join categories c on c.id = p.category_id
where p.category_id = @category order by p.name
</SQL2>
</table>
<p><a href="/">Home</a></p>
</body>
</html>
