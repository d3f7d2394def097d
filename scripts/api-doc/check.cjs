// Checks the daemon's API document with two OpenAPI tools. The document keeps references to
// schema names that API clients know from earlier documents but that it does not define; those,
// listed below by name, are the only accepted findings. Anything else either tool reports fails.
//
//   node check.cjs APIDoc.json      (NODE_PATH: the folder scripts/setup installs the tools into)

'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const SwaggerParser = require('@apidevtools/swagger-parser');

const DANGLING = ['T', 'TempSensorType', 'TestRD', 'Value'];
// Records the document describes though no operation names them: the generic forms, the request
// envelope, the static network fields and the tester's result.
const UNUSED = ['ChipTuneClks', 'HbData', 'JsonRequest', 'StaticNetworkInfo', 'TestResultData'];
const SCHEMAS = '#/components/schemas/';

const failures = [];
const fail = (tool, text) => failures.push(`${tool}: ${text}`);

function target(doc, pointer) {
  let node = doc;
  for (const raw of pointer.replace(/^#\//, '').split('/')) {
    node = node[decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~')];
  }
  return node && node.$ref;
}

// The names a tool reported are exactly the accepted ones: a new one fails, and so does an
// accepted one that is no longer reported, so the list stays true.
function checkNames(tool, what, accepted, names) {
  for (const name of new Set(names)) {
    if (!accepted.includes(name)) {
      fail(tool, `${what} "${name}"`);
    }
  }
  for (const name of accepted) {
    if (!names.includes(name)) {
      fail(tool, `"${name}" is accepted as ${what} but no longer reported: update the list`);
    }
  }
}

async function swaggerParser(file, doc) {
  const names = [];
  try {
    await SwaggerParser.validate(file, { continueOnError: true });
  } catch (e) {
    for (const err of e.errors || [e]) {
      const missing = /^Token "(.*)" does not exist\.$/.exec(err.message);
      if (err.name === 'MissingPointerError' && missing) {
        names.push(missing[1]);
      } else {
        fail('swagger-parser', err.message);
      }
    }
  }
  checkNames('swagger-parser', 'unresolved reference to', DANGLING, names);
  // The rest of the validation, with empty schemas standing in for the accepted names.
  const filled = structuredClone(doc);
  for (const name of DANGLING) {
    filled.components.schemas[name] ??= {};
  }
  try {
    await SwaggerParser.validate(filled);
  } catch (e) {
    fail('swagger-parser', e.message);
  }
}

function redocly(file, doc) {
  const cli = require.resolve('@redocly/cli/bin/cli.js');
  const config = path.join(__dirname, 'redocly.yaml');
  let out;
  try {
    out = execFileSync(process.execPath, [cli, 'lint', file, '--config', config, '--format=json'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      // No look-up of newer versions: the tools stay at their pinned ones.
      env: { ...process.env, REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' },
    });
  } catch (e) {
    out = e.stdout; // lint exits non-zero on errors; the report is still complete
  }
  const dangling = [];
  const unused = [];
  for (const problem of JSON.parse(out).problems) {
    const pointer = problem.location[0].pointer;
    const ref = target(doc, pointer);
    if (problem.ruleId === 'no-unresolved-refs' && ref && ref.startsWith(SCHEMAS)) {
      dangling.push(ref.slice(SCHEMAS.length));
    } else if (problem.ruleId === 'no-unused-components' && pointer.startsWith(SCHEMAS)) {
      unused.push(pointer.slice(SCHEMAS.length));
    } else if (problem.ruleId === 'no-invalid-media-type-examples' && /\/requestBody\/content\/[^/]+\/example(\/|$)/.test(pointer)) {
      // A request example is the whole body {"param", "password"}; the schema beside it
      // describes the param alone, as the document has always done.
    } else {
      fail('redocly', `${problem.ruleId} at ${pointer}: ${problem.message}`);
    }
  }
  checkNames('redocly', 'unresolved reference to', DANGLING, dangling);
  checkNames('redocly', 'unused schema', UNUSED, unused);
}

async function main() {
  const file = process.argv[2];
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  await swaggerParser(file, doc);
  redocly(file, doc);
  for (const f of failures) {
    console.error(f);
  }
  if (failures.length) {
    process.exit(1);
  }
  console.log(`${file}: valid (dangling by design: ${DANGLING.join(', ')})`);
}

main();
