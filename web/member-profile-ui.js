// Placeholder module of the personal profile card until it is built: no controller, no card.
export { PROTOCOL as profileProtocol } from "./member-profile.js";
