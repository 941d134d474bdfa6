// The notice line of the mix screen: a user-facing message stays until the next message; the
// background status only fills a line that shows no message.
export function createMixNotice(element) {
  let showing = false;
  function paint(text, error) {
    // Every answer repaints the line, most often with the text it already shows.
    if (element.textContent !== text) element.textContent = text;
    element.classList.toggle("error", error === true);
  }
  return {
    message(text, error) {
      const value = typeof text === "string" ? text : "";
      showing = value !== "";
      paint(value, error);
    },
    status(text, error) {
      if (!showing) paint(typeof text === "string" ? text : "", error);
    },
  };
}
