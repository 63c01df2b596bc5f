#!/usr/bin/env node
// The reference tokenizer: npm tiktoken's o200k_base, from tests/peers.
//   tiktoken_ref.js encode IN.json OUT.bin   IN: a JSON array of texts; OUT: for each
//                                            text its token count, then its tokens
//                                            (unsigned 32-bit little-endian)
//   tiktoken_ref.js count FILE...            one line "<count>\t<path>" per file, then
//                                            the throughput, as quarvo-tokenbench prints
"use strict";
const fs = require("fs");
const path = require("path");

const tiktoken = require(require.resolve("tiktoken", { paths: [path.join(__dirname, "../../peers")] }));

function encodeAll(input, output) {
  const texts = JSON.parse(fs.readFileSync(input, "utf8"));
  const enc = tiktoken.get_encoding("o200k_base");
  const chunks = [];
  for (const text of texts) {
    const tokens = enc.encode_ordinary(text);
    const head = Buffer.alloc(4);
    head.writeUInt32LE(tokens.length);
    chunks.push(head, Buffer.from(tokens.buffer, tokens.byteOffset, tokens.byteLength));
  }
  enc.free();
  fs.writeFileSync(output, Buffer.concat(chunks));
}

function countFiles(files) {
  const t0 = process.hrtime.bigint();
  const enc = tiktoken.get_encoding("o200k_base");
  const loaded = process.hrtime.bigint();
  let bytes = 0;
  let tokens = 0;
  let busy = 0n;
  for (const file of files) {
    const data = fs.readFileSync(file);
    const text = data.toString("utf8");
    const start = process.hrtime.bigint();
    const n = enc.encode_ordinary(text).length;
    busy += process.hrtime.bigint() - start;
    bytes += data.length;
    tokens += n;
    process.stdout.write(`${n}\t${file}\n`);
  }
  enc.free();
  const secs = Number(busy) / 1e9;
  const load = Number(loaded - t0) / 1e9;
  const rate = secs > 0 ? bytes / 1e6 / secs : 0;
  process.stdout.write(
    `npm tiktoken: ${tokens} tokens in ${files.length} files, ${(bytes / 1e6).toFixed(3)} MB in ` +
      `${secs.toFixed(3)} s: ${rate.toFixed(2)} MB/s (load ${load.toFixed(3)} s)\n`
  );
}

const [mode, ...args] = process.argv.slice(2);
if (mode === "encode" && args.length === 2) {
  encodeAll(args[0], args[1]);
} else if (mode === "count") {
  countFiles(args);
} else {
  process.stderr.write("usage: tiktoken_ref.js encode IN.json OUT.bin | count FILE...\n");
  process.exit(2);
}
