// Placeholder: this panel's script arrives with its own change; the page works without it.
