// MPPS test client: runs the N-CREATE / N-SET steps of a job file against a
// worklist service, one association per step, and prints one JSON line per
// response: {"step":i,"status":n,"uid":"..."} (status -1 when none came).
//   node mpps_client.js <port> <job.json>
// job: {"steps":[{"op":"create"|"set","uid":"...","sopClass":"...",
//                 "dataset":{...naturalized DICOM...}}]}
// A uid of "$created" stands for the UID of the last N-CREATE response.
'use strict';
const path = require('path');
const fs = require('fs');
const dimse = require(path.resolve(__dirname, '../../node_modules/dcmjs-dimse'));
const { Client, Dataset } = dimse;
const { NCreateRequest, NSetRequest } = dimse.requests;

const MPPS = '1.2.840.10008.3.1.2.3.3';
const port = Number(process.argv[2]);
const job = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
let created = '';

function runStep(step, index) {
  return new Promise((resolve) => {
    const uid = step.uid === '$created' ? created : step.uid || '';
    const sopClass = step.sopClass || MPPS;
    const request =
      step.op === 'create' ? new NCreateRequest(sopClass, uid) : new NSetRequest(sopClass, uid);
    request.setDataset(new Dataset(step.dataset || {}));
    let result = { step: index, status: -1, uid: '' };
    request.on('response', (response) => {
      result = { step: index, status: response.getStatus(), uid: response.getAffectedSopInstanceUid() || '' };
      if (step.op === 'create' && result.uid) created = result.uid;
    });
    const client = new Client();
    client.addRequest(request);
    client.on('networkError', (e) => {
      result.error = String(e);
    });
    client.on('closed', () => resolve(result));
    client.send('127.0.0.1', port, 'MPPSSCU', 'OSTRAPEL', { associationTimeout: 20000, pduTimeout: 20000 });
  });
}

(async () => {
  for (let i = 0; i < job.steps.length; i++) {
    const result = await runStep(job.steps[i], i);
    process.stdout.write(JSON.stringify(result) + '\n');
  }
})();
