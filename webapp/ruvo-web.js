// The assistant panel's web transport: the panel's commands become assistant requests on the
// band connection, whose answers come back as stream frames.

const UUID = "[0-9a-f-]{36}";
const UNAVAILABLE = "Niet beschikbaar in de webapp.";
const ROUTES = [
  ["GET", new RegExp("^$"), "ruvo/status"],
  ["POST", new RegExp("^/conversations$"), "ruvo/open"],
  ["GET", new RegExp("^/conversations/" + UUID + "$"), "ruvo/view"],
  ["DELETE", new RegExp("^/conversations/" + UUID + "$"), "ruvo/forget"],
  ["POST", new RegExp("^/conversations/" + UUID + "/agenda/prepare$"), "ruvo/agenda-prepare"],
  ["POST", new RegExp("^/conversations/" + UUID + "/agenda/execute$"), "ruvo/agenda-execute"],
  ["POST", new RegExp("^/conversations/" + UUID + "/help/prepare$"), "ruvo/help-prepare"],
  ["POST", new RegExp("^/conversations/" + UUID + "/help/execute$"), "ruvo/help-execute"],
  ["POST", new RegExp("^/conversations/" + UUID + "/evening$"), "ruvo/evening"],
];

// The connection path of a "ruvo_api" call, or null for a call the web app does not offer.
export function ruvoPath(method, path) {
  const verb = typeof method === "string" ? method.toUpperCase() : "";
  const address = typeof path === "string" ? path : "";
  const route = ROUTES.find((entry) => entry[0] === verb && entry[1].test(address));
  return route ? route[2] : null;
}

function deliver(channel, event) {
  if (typeof channel === "function") channel(event);
  else if (channel && typeof channel.onmessage === "function") channel.onmessage(event);
}

export function mixRuvoTransport(bridge) {
  const connected = () => bridge.ready === true && !!bridge.target;
  return {
    cross: null,
    get identity() { return connected() ? bridge.target.id : null; },
    get available() { return connected() && bridge.features.indexOf("ruvo-1") >= 0; },
    get route() { return connected() ? bridge.target.id + ":" + bridge.epoch : "offline"; },
    get status() { return { verbonden: connected(), naam: "Korvala" }; },
    hold(busy) { bridge.ruvoBusy = busy === true; },
    invoke(command, args) {
      const a = args && typeof args === "object" ? args : {};
      if (command === "ruvo_turn") {
        const channel = a.onEvent || a.channel;
        return bridge.ruvo("ruvo/turn", a.body || {}, (event) => deliver(channel, event)).then((value) => {
          deliver(channel, { event: "end", data: {} });
          return value;
        }, (error) => {
          deliver(channel, { event: "end", data: {} });
          throw error;
        });
      }
      if (command !== "ruvo_api") return Promise.reject(new Error(UNAVAILABLE));
      const path = ruvoPath(a.method, a.path);
      if (!path) return Promise.reject(new Error(UNAVAILABLE));
      const body = path === "ruvo/open" || path === "ruvo/evening" ? {} : a.body || {};
      return bridge.ruvo(path, body, null);
    },
  };
}
