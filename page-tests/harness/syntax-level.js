"use strict";
// Finds the constructs the oldest browser of the band web app cannot run: syntax newer than
// ES2018 (optional chaining, "??", class fields, ...) fails to parse; template literals,
// regular-expression lookbehind, `replaceAll` and `Object.fromEntries` are found in the tree.
const acorn = require("acorn");

function walk(node, visit) {
  if (!node || typeof node.type !== "string") return;
  visit(node);
  for (const key of Object.keys(node)) {
    const value = node[key];
    if (Array.isArray(value)) value.forEach((child) => walk(child, visit));
    else if (value && typeof value.type === "string") walk(value, visit);
  }
}

function lookbehind(pattern) {
  return /\(\?<[=!]/.test(pattern);
}

// Whether `source` parses as ES2020 with dynamic `import()` as its only construct newer than
// ES2018 (the oldest browser loads modules on demand, but has nothing else of ES2019/2020).
function onlyDynamicImport(source, sourceType) {
  let tree;
  try {
    tree = acorn.parse(source, { ecmaVersion: 2020, sourceType });
  } catch (error) {
    return false;
  }
  let imports = false;
  let newer = false;
  walk(tree, (node) => {
    if (node.type === "ImportExpression") imports = true;
    if (node.type === "ChainExpression" || node.type === "MetaProperty" || (node.type === "Literal" && node.bigint !== undefined) ||
        (node.type === "LogicalExpression" && node.operator === "??") || (node.type === "CatchClause" && !node.param) ||
        (node.type === "ExportAllDeclaration" && node.exported)) newer = true;
  });
  return imports && !newer;
}

// The findings in the script `source` (classic or module) as "line: what" texts.
function oldBrowserProblems(source, sourceType) {
  let tree;
  try {
    tree = acorn.parse(source, { ecmaVersion: 2018, sourceType, locations: true });
  } catch (error) {
    if (!onlyDynamicImport(source, sourceType)) return [error.loc ? error.loc.line + ": " + error.message : error.message];
    tree = acorn.parse(source, { ecmaVersion: 2020, sourceType, locations: true });
  }
  const found = [];
  const at = (node, what) => found.push(node.loc.start.line + ": " + what);
  walk(tree, (node) => {
    if (node.type === "TemplateLiteral") at(node, "template literal");
    if (node.type === "Literal" && node.regex && lookbehind(node.regex.pattern)) at(node, "lookbehind");
    if (node.type === "Literal" && typeof node.value === "string" && node.value.indexOf("(?<") >= 0 && lookbehind(node.value)) {
      at(node, "lookbehind in a pattern text");
    }
    if (node.type === "MemberExpression") {
      const name = node.computed ? (node.property.type === "Literal" ? node.property.value : null) : node.property.name;
      if (name === "replaceAll") at(node, "replaceAll");
      if (name === "fromEntries" && node.object.type === "Identifier" && node.object.name === "Object") at(node, "Object.fromEntries");
    }
  });
  return found;
}

module.exports = { oldBrowserProblems };
