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

// Sends a DBFORM form without leaving its page: the page it posts to (save.thtml) tells the
// outcome in its element "outcome" (data-result: dbaction_result). A refusal or a failure is
// shown next to the form, which keeps what the visitor typed; any other outcome replaces the
// page with that page's text. Without scripts the form is posted as usual.
document.addEventListener('DOMContentLoaded', function () {
  var forms = document.querySelectorAll('fieldset.dbform form');
  Array.prototype.forEach.call(forms, function (form) {
    form.addEventListener('submit', function (event) {
      if (!window.fetch || !window.DOMParser) return;
      event.preventDefault();
      var note = form.parentNode.querySelector('.refusal');
      if (!note) {
        note = document.createElement('p');
        note.className = 'refusal';
        note.id = 'refusal';
        note.setAttribute('role', 'alert');
        form.parentNode.insertBefore(note, form);
      }
      note.textContent = '';
      fetch(form.action, { method: 'POST', body: new URLSearchParams(new FormData(form)) })
        .then(function (reply) { return reply.text(); })
        .then(function (text) {
          var page = new DOMParser().parseFromString(text, 'text/html');
          var outcome = page.getElementById('outcome');
          var result = outcome ? outcome.getAttribute('data-result') : 'failed';
          if (result === 'refused' || result === 'failed') {
            var message = page.getElementById('message');
            note.textContent = message ? message.textContent : 'Not saved.';
            return;
          }
          document.title = page.title;
          document.body.innerHTML = page.body.innerHTML;
        })
        .catch(function (e) { note.textContent = 'Not saved: ' + e.message; });
    });
  });
});
