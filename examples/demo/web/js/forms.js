// Helpers that the DBFORM forms call: the calendar link beside a date field and the key filter
// of date fields (dd-mm-yyyy).

// Fills the date field "v_NAME" of the form with today's date when it is empty.
function show_calendar(name) {
  var field = document.getElementsByName('v_' + name)[0];
  if (!field || field.value) return;
  var d = new Date();
  var two = function (n) { return (n < 10 ? '0' : '') + n; };
  field.value = two(d.getDate()) + '-' + two(d.getMonth() + 1) + '-' + d.getFullYear();
}

// Lets digits, "-" and the editing keys through; other keys do nothing in a date field.
function CheckDate(event) {
  var e = event || window.event;
  var k = e.key || '';
  if (k.length !== 1) return true;
  if ((k >= '0' && k <= '9') || k === '-') return true;
  if (e.preventDefault) e.preventDefault();
  return false;
}
