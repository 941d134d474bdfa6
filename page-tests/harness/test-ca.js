"use strict";
// The page tests' own certificate authority: made for one run, trusted by the test's browser
// only through chromium's SPKI list, never installed anywhere.
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const crypto = require("node:crypto");
const { execFileSync } = require("node:child_process");

// A test CA and a leaf for the host names `names`, made with openssl in a folder that is removed
// again; answers {key, cert, spkiHash} (the leaf's SPKI hash for chromium's trust list).
function testCertificates(names) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltra-test-ca-"));
  const run = (args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  try {
    run(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
      "-days", "2", "-subj", "/CN=VELTRA page-test band root"]);
    run(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
      "-subj", "/CN=" + names[0]]);
    fs.writeFileSync(path.join(dir, "leaf.ext"), "subjectAltName=" + names.map((name) => "DNS:" + name).join(",") +
      "\nextendedKeyUsage=serverAuth\n");
    run(["x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem", "-days", "2",
      "-extfile", "leaf.ext"]);
    const key = fs.readFileSync(path.join(dir, "leaf.key"));
    const cert = fs.readFileSync(path.join(dir, "leaf.pem"));
    const spki = new crypto.X509Certificate(cert).publicKey.export({ type: "spki", format: "der" });
    return { key, cert: Buffer.concat([cert, fs.readFileSync(path.join(dir, "ca.pem"))]),
      spkiHash: crypto.createHash("sha256").update(spki).digest("base64") };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { testCertificates };
