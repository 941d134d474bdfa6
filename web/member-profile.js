// Placeholder module of the member profile replica until it is built: only its document name.
export const PROTOCOL = "veltra-member-profile-1";
